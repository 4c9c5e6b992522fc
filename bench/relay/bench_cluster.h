// Relay nodes for the benchmark: N tessaran-relay programs on loopback, each with a NATS server
// of its own (JetStream on), the servers joined in one cluster. Everything runs in a scratch
// folder that goes with the cluster.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tessaran::bench {

class RelayCluster {
 public:
  RelayCluster() = default;
  RelayCluster(const RelayCluster&) = delete;
  RelayCluster& operator=(const RelayCluster&) = delete;
  ~RelayCluster() { Stop(); }

  // Starts nodes relay nodes (the program at relayProgram) and their bus; false with why set
  // when something did not come up. cpus: the processors of each node and its NATS server, one
  // set per node separated by ';' (a set: "0-1" or "0,2"), used in turn; empty: those of the
  // benchmark.
  bool Start(const std::string& relayProgram, int nodes, std::string& why,
             const std::string& cpus = {});
  // Kills every process and removes the folder.
  void Stop();

  int Nodes() const { return static_cast<int>(ports_.size()); }
  std::uint16_t Port(int node) const { return ports_[node]; }
  pid_t NodePid(int node) const { return nodes_[node]; }
  pid_t BusPid(int node) const { return buses_[node]; }

 private:
  pid_t spawn(const std::vector<std::string>& argv, const std::filesystem::path& log,
              const std::string& cpus);

  std::filesystem::path dir_;
  std::vector<pid_t> buses_, nodes_;
  std::vector<std::uint16_t> ports_;
};

// Resident and peak resident memory of a process, in KiB (-1 when it cannot be read).
long ResidentKiB(pid_t pid);
long PeakResidentKiB(pid_t pid);
// Processor time a process has used so far (user and system), in seconds (-1 when unknown).
double CPUSeconds(pid_t pid);

}  // namespace tessaran::bench

// The relay program's settings: command line over the config file over the defaults.
#pragma once

#include <string>
#include <vector>

namespace tessaran::relay {

struct Options {
  std::vector<std::string> Listen;  // ADDR:PORT, each a listener
  std::string TLSCert, TLSKey;
  std::vector<std::string> PublicNames;     // host names clients use to reach the relay
  std::vector<std::string> TrustedProxies;  // addresses of reverse proxies
  std::vector<std::string> TurnURLs;
  std::string TurnSecret;
  std::string WebDir;
  std::string Config;
  std::string LogFile;
  std::string StateDir;
  std::vector<std::string> Nats;  // servers of the bus shared with the other nodes
  int NatsReplicas = 1;           // copies the bus keeps of the shared state
  std::string NatsReplicasText;   // as given, checked by ParseOptions
  // MiB this node may keep of what it sent other nodes and they have not acknowledged yet
  int NatsUnackedMB = 64;
  std::string NatsUnackedMBText;  // as given, checked by ParseOptions
  bool Help = false;
};

// The help text of -h.
std::string HelpText();

// Parses the command line (after the program name) and the config file it names, if any. An
// empty result means success; otherwise the text says what is wrong.
std::string ParseOptions(const std::vector<std::string>& args, Options& out);

// The config file's keys over out ("listen", "tlsCert", "tlsKey", "publicName",
// "trustedProxy", "turnUrl", "turnSecret", "webDir", "logFile", "stateDir", "nats",
// "natsReplicas", "natsUnackedMb"); lists may be JSON arrays or comma-separated texts.
std::string LoadConfig(const std::string& path, Options& out);

// Where the relay keeps its state by default (the code bindings).
std::string DefaultStateDir();

}  // namespace tessaran::relay

// The report's JSON text, byte for byte.
#include <gtest/gtest.h>

#include "health.h"

namespace tessaran::health {
namespace {

Snapshot fixed() {
  Snapshot s;
  s.Type = "health";
  s.Status = "warn";
  s.HostName = "Ufficio<1>&Co";
  s.OS = "Windows (amd64)";
  s.CPUModel = "AMD Ryzen 7 5800X 8-Core Processor";
  s.CPUCores = 16;
  s.CPUPercent = 12.3;
  s.GPUName = "NVIDIA GeForce RTX 3080";
  s.RAMUsedGB = 14;
  s.RAMTotalGB = 15.8;
  s.RAMPercent = 88.2;
  s.UptimeSec = 86461;
  return s;
}

TEST(Encode, EmptyListsAreNullAndEveryKeyIsWritten) {
  Snapshot s = fixed();
  EXPECT_EQ(Encode(s),
            R"j({"type":"health","status":"warn","hostName":"Ufficio\u003c1\u003e\u0026Co",)j"
            R"j("os":"Windows (amd64)","cpuModel":"AMD Ryzen 7 5800X 8-Core Processor",)j"
            R"j("cpuCores":16,"cpuPercent":12.3,"gpuName":"NVIDIA GeForce RTX 3080",)j"
            R"j("ramUsedGB":14,"ramTotalGB":15.8,"ramPercent":88.2,"uptimeSec":86461,)j"
            R"j("lanIPs":null,"disks":null})j");

  EXPECT_EQ(Encode(Snapshot{}),
            R"j({"type":"","status":"","hostName":"","os":"","cpuModel":"","cpuCores":0,)j"
            R"j("cpuPercent":0,"gpuName":"","ramUsedGB":0,"ramTotalGB":0,"ramPercent":0,)j"
            R"j("uptimeSec":0,"lanIPs":null,"disks":null})j");
}

TEST(Encode, ListsOfAddressesAndDisks) {
  Snapshot s = fixed();
  s.LANIPs = {"192.168.1.20", "169.254.3.4"};
  s.Disks = {{"C:", 120.5, 475.9, 74.7, "ok"}, {"D:", 0.1, 931.5, 100, "critical"}};
  s.UptimeSec = 18446744073709551615ull;
  s.CPUCores = 1;
  s.CPUPercent = 100;
  s.RAMPercent = 0.1;
  EXPECT_EQ(Encode(s),
            R"j({"type":"health","status":"warn","hostName":"Ufficio\u003c1\u003e\u0026Co",)j"
            R"j("os":"Windows (amd64)","cpuModel":"AMD Ryzen 7 5800X 8-Core Processor",)j"
            R"j("cpuCores":1,"cpuPercent":100,"gpuName":"NVIDIA GeForce RTX 3080",)j"
            R"j("ramUsedGB":14,"ramTotalGB":15.8,"ramPercent":0.1,)j"
            R"j("uptimeSec":18446744073709551615,"lanIPs":["192.168.1.20","169.254.3.4"],)j"
            R"j("disks":[{"mount":"C:","freeGB":120.5,"totalGB":475.9,"usedPercent":74.7,)j"
            R"j("status":"ok"},{"mount":"D:","freeGB":0.1,"totalGB":931.5,"usedPercent":100,)j"
            R"j("status":"critical"}]})j");
}

}  // namespace
}  // namespace tessaran::health

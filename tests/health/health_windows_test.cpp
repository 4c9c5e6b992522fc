// The Win32 measurements of the health module on the machine (Wine's registry and kernel32),
// and the registry readers' fallbacks, checked by editing the registry values they read.
#include <gtest/gtest.h>
#include <windows.h>

#include <optional>
#include <regex>
#include <string>

#include "health.h"
#include "sampler.h"

namespace tessaran::health {
namespace {

constexpr const wchar_t* kCPUKey = L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0";
constexpr const wchar_t* kDisplayClass =
    L"SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e968-e325-11ce-bfc1-08002be10318}\\";

// A string value under HKEY_LOCAL_MACHINE that the test changes, put back as it was at the end
// (the key itself is left in place once created).
class RegValue {
 public:
  RegValue(std::wstring key, std::wstring name) : key_(std::move(key)), name_(std::move(name)) {
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key_.c_str(), 0, KEY_QUERY_VALUE, &k) == ERROR_SUCCESS) {
      DWORD type = 0, size = 0;
      if (RegQueryValueExW(k, name_.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
        std::wstring v(size / sizeof(wchar_t), L'\0');
        RegQueryValueExW(k, name_.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(v.data()),
                         &size);
        saved_ = v;
        savedType_ = type;
      }
      RegCloseKey(k);
    }
  }
  ~RegValue() {
    if (saved_) {
      write(*saved_, savedType_);
    } else {
      remove();
    }
  }

  // Writes the text as a string value, stored with its final zero.
  void set(const std::wstring& v, DWORD type = REG_SZ) {
    std::wstring data = v;
    data.push_back(L'\0');
    write(data, type);
  }
  void remove() {
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key_.c_str(), 0, KEY_SET_VALUE, &k) == ERROR_SUCCESS) {
      RegDeleteValueW(k, name_.c_str());
      RegCloseKey(k);
    }
  }

 private:
  void write(const std::wstring& data, DWORD type) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key_.c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                              nullptr, &k, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(k, name_.c_str(), 0, type, reinterpret_cast<const BYTE*>(data.data()),
                             static_cast<DWORD>(data.size() * sizeof(wchar_t))),
              ERROR_SUCCESS);
    RegCloseKey(k);
  }

  std::wstring key_, name_;
  std::optional<std::wstring> saved_;
  DWORD savedType_ = REG_SZ;
};

TEST(WindowsHealthRegistry, ProcessorModelTrimmedBlankOrFallback) {
  RegValue v(kCPUKey, L"ProcessorNameString");
  v.set(L"  Processore di prova \u00e8 @ 3.00GHz \t");
  EXPECT_EQ(sys::cpuModel("/"), "Processore di prova \xc3\xa8 @ 3.00GHz");
  v.set(L"%SystemRoot% cpu", REG_EXPAND_SZ);  // taken as stored, not expanded
  EXPECT_EQ(sys::cpuModel("/"), "%SystemRoot% cpu");
  v.set(L"    ");
  EXPECT_EQ(sys::cpuModel("/"), "");
  v.remove();
  EXPECT_EQ(sys::cpuModel("/"), "CPU Windows");
  {
    // A value of another type is not a name.
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kCPUKey, 0, KEY_SET_VALUE, &k), ERROR_SUCCESS);
    DWORD n = 7;
    RegSetValueExW(k, L"ProcessorNameString", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&n),
                   sizeof n);
    RegCloseKey(k);
  }
  EXPECT_EQ(sys::cpuModel("/"), "CPU Windows");
}

TEST(WindowsHealthRegistry, GraphicsAdapterSkipsBasicAndBlankAndLooksAtThreeSubkeys) {
  std::wstring cls = kDisplayClass;
  RegValue a(cls + L"0000", L"DriverDesc");
  RegValue b(cls + L"0001", L"DriverDesc");
  RegValue c(cls + L"0002", L"DriverDesc");
  RegValue d(cls + L"0003", L"DriverDesc");

  a.set(L"Microsoft Basic Display Adapter");
  b.set(L"  Scheda grafica di prova  ");
  c.set(L"Terza");
  EXPECT_EQ(sys::gpuName("/"), "Scheda grafica di prova");

  a.set(L"MICROSOFT BASIC Render Driver");  // any letter case
  b.set(L"   ");
  EXPECT_EQ(sys::gpuName("/"), "Terza");

  c.remove();
  d.set(L"Quarta, mai letta");
  EXPECT_EQ(sys::gpuName("/"), "GPU Windows");

  a.set(L"Prima");
  EXPECT_EQ(sys::gpuName("/"), "Prima");
}

TEST(WindowsHealthMachine, MeasurementsAreSane) {
  std::string host = sys::hostName("/");
  EXPECT_FALSE(host.empty());
  EXPECT_NE(host, "Windows PC");  // Wine reports the machine's name
  EXPECT_EQ(sys::osName(), "Windows (amd64)");

  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  EXPECT_GE(sys::logicalProcessors(), 1);
  EXPECT_LE(sys::logicalProcessors(), static_cast<std::int64_t>(info.dwNumberOfProcessors));

  SystemTimes t1, t2;
  ASSERT_TRUE(sys::systemTimes("/", t1));
  Sleep(50);
  ASSERT_TRUE(sys::systemTimes("/", t2));
  EXPECT_GE(t2.kernel, t1.kernel);
  EXPECT_GE(t2.user, t1.user);
  EXPECT_GE(t2.idle, t1.idle);
  EXPECT_LE(t2.idle - t1.idle, (t2.kernel - t1.kernel) + (t2.user - t1.user) + 1);

  MemorySample m = sys::memory("/");
  MEMORYSTATUSEX ms{};
  ms.dwLength = sizeof ms;
  ASSERT_TRUE(GlobalMemoryStatusEx(&ms));
  EXPECT_DOUBLE_EQ(m.total, round1(static_cast<double>(ms.ullTotalPhys) * kBytesToGB));
  EXPECT_GT(m.percent, 0);
  EXPECT_LE(m.percent, 100);

  auto disks = sys::disks("/");
  ASSERT_FALSE(disks.empty());
  EXPECT_EQ(disks.front().Mount, "C:");  // the prefix's drive, fixed
  for (std::size_t i = 1; i < disks.size(); i++) EXPECT_LT(disks[i - 1].Mount, disks[i].Mount);
  for (const DiskStat& d : disks) {
    EXPECT_EQ(GetDriveTypeW(std::wstring{static_cast<wchar_t>(d.Mount[0]), L':', L'\\'}.c_str()),
              static_cast<UINT>(DRIVE_FIXED))
        << d.Mount;
    EXPECT_GT(d.TotalGB, 0) << d.Mount;
  }

  std::uint64_t up = sys::uptimeSec();
  EXPECT_EQ(up, GetTickCount64() / 1000);

  std::regex quad(R"((\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3}))");
  for (const std::string& ip : sys::collectLANIPs()) {
    EXPECT_TRUE(std::regex_match(ip, quad)) << ip;
    EXPECT_NE(ip.rfind("127.", 0), 0u) << ip;  // loopback adapters are left out
  }
}

}  // namespace
}  // namespace tessaran::health

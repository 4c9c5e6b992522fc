// The Linux measurements against a small tree of /proc and /sys files.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "health.h"
#include "sampler.h"

namespace tessaran::health {
namespace {

namespace fs = std::filesystem;

class Tree : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "health-root-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  void write(const std::string& rel, const std::string& text) {
    fs::path p = fs::path(root) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  void mkdir(const std::string& rel) { fs::create_directories(fs::path(root) / rel); }
  std::string root;
};

const char* kStat1 = "cpu  100 0 50 800 50 0 0 0 0 0\ncpu0 100 0 50 800 50 0 0 0 0 0\nintr 1\n";

TEST_F(Tree, ProcessorLoadBetweenSamples) {
  write("proc/stat", kStat1);
  Collector c(root);  // takes the first baseline
  // +200 user, +50 nice, +50 system, +600 idle, +100 iowait: 300 busy of 1000.
  write("proc/stat", "cpu  300 50 100 1400 150 0 0 0 0 0\n");
  EXPECT_DOUBLE_EQ(c.Collect().CPUPercent, 30);
  // No time elapsed since: 0.
  EXPECT_DOUBLE_EQ(c.Collect().CPUPercent, 0);
  // Unreadable: 0, and the baseline stays, so the next load still covers the whole interval.
  fs::remove(fs::path(root) / "proc/stat");
  EXPECT_DOUBLE_EQ(c.Collect().CPUPercent, 0);
  // +1000 busy (irq, softirq, steal count as busy), +2000 idle since the last good sample.
  write("proc/stat", "cpu  800 50 300 3400 150 100 100 100 40 0\n");
  EXPECT_DOUBLE_EQ(c.Collect().CPUPercent, 33.3);
  // Counters that run backwards give idle above total: 0, and the baseline is replaced.
  write("proc/stat", "cpu  810 50 300 3500 150 100 100 0 0 0\n");
  EXPECT_DOUBLE_EQ(c.Collect().CPUPercent, 0);
  write("proc/stat", "cpu  910 50 300 3500 150 100 100 0 0 0\n");
  EXPECT_DOUBLE_EQ(c.Collect().CPUPercent, 100);
}

TEST_F(Tree, MemoryFromMeminfo) {
  write("proc/meminfo",
        "MemTotal:       16601588 kB\nMemFree:         1000000 kB\n"
        "MemAvailable:    4150397 kB\nBuffers:          100 kB\n");
  Collector c(root);
  Snapshot s = c.Collect();
  EXPECT_DOUBLE_EQ(s.RAMTotalGB, 15.8);
  EXPECT_DOUBLE_EQ(s.RAMUsedGB, 11.9);
  EXPECT_DOUBLE_EQ(s.RAMPercent, 75);

  // Without MemAvailable: free + buffers + page cache count as available.
  write("proc/meminfo",
        "MemTotal: 1048576 kB\nMemFree: 262144 kB\nBuffers: 0 kB\nCached: 262144 kB\n");
  s = c.Collect();
  EXPECT_DOUBLE_EQ(s.RAMTotalGB, 1);
  EXPECT_DOUBLE_EQ(s.RAMUsedGB, 0.5);
  EXPECT_DOUBLE_EQ(s.RAMPercent, 50);
}

TEST_F(Tree, OneDiskPerLocalBlockDeviceFileSystem) {
  write("proc/self/mounts",
        "/dev/sda1 / ext4 rw,relatime 0 0\n"
        "proc /proc proc rw 0 0\n"
        "tmpfs /tmp tmpfs rw 0 0\n"
        "overlay /var/lib/docker/x overlay rw 0 0\n"
        "nas:/export /mnt/nas nfs4 rw 0 0\n"
        "//srv/share /mnt/smb cifs rw 0 0\n"
        "/dev/loop3 /snap/core/1 squashfs ro 0 0\n"
        "/dev/sr0 /media/cd iso9660 ro 0 0\n"
        "/dev/sda1 /srv/bind ext4 rw 0 0\n"
        "/dev/sdb1 /media/usb vfat rw 0 0\n"
        "/dev/sdc1 /data\\040disk ext4 rw 0 0\n"
        "/dev/sdd1 /not-there xfs rw 0 0\n");
  mkdir("srv/bind");
  mkdir("media/usb");
  mkdir("data disk");
  // sdb is removable media; sda and sdc are fixed disks.
  write("sys/devices/sda/removable", "0\n");
  mkdir("sys/devices/sda/sda1");
  write("sys/devices/sdb/removable", "1\n");
  mkdir("sys/devices/sdb/sdb1");
  mkdir("sys/class/block");
  fs::create_symlink("../../devices/sda/sda1", fs::path(root) / "sys/class/block/sda1");
  fs::create_symlink("../../devices/sdb/sdb1", fs::path(root) / "sys/class/block/sdb1");

  Collector c(root);
  Snapshot s = c.Collect();
  ASSERT_EQ(s.Disks.size(), 2u) << Encode(s);
  EXPECT_EQ(s.Disks[0].Mount, "/");
  EXPECT_EQ(s.Disks[1].Mount, "/data disk");

  // Space as available to the user, from the file system the mount point is on.
  struct statvfs st;
  ASSERT_EQ(::statvfs(root.c_str(), &st), 0);
  double unit = static_cast<double>(st.f_frsize);
  double free = static_cast<double>(st.f_bavail) * unit;
  double total = static_cast<double>(st.f_blocks - st.f_bfree + st.f_bavail) * unit;
  const DiskStat& d = s.Disks[0];
  EXPECT_NEAR(d.TotalGB, total / (1 << 30), 0.051);
  EXPECT_NEAR(d.FreeGB, free / (1 << 30), 0.2);  // other tests write to the same disk
  EXPECT_NEAR(d.UsedPercent, (total - free) * 100 / total, 1);
  EXPECT_EQ(d.Status, EvaluateDiskStatus(d.UsedPercent));
}

TEST_F(Tree, FixedFactsAndTheirFallbacks) {
  write("proc/sys/kernel/hostname", "ufficio-3\n");
  write("proc/cpuinfo",
        "processor\t: 0\nvendor_id\t: AuthenticAMD\nmodel name\t: AMD Ryzen 7 5800X 8-Core "
        "Processor  \n\nprocessor\t: 1\nmodel name\t: other\n");
  write("sys/class/drm/card0/device/uevent", "DRIVER=simpledrm\n");  // no PCI IDs: passed over
  write("sys/class/drm/card0-HDMI-A-1/status", "connected\n");
  write("sys/class/drm/card1/device/vendor", "0x10de\n");
  write("sys/class/drm/card1/device/device", "0x2206\n");
  write("usr/share/misc/pci.ids",
        "# comment\n10de  NVIDIA Corporation\n\t2204  GA102 [GeForce RTX 3090]\n"
        "\t2206  GA102 [GeForce RTX 3080]\n\t\t1043 87d5  sub\n1af4  Red Hat, Inc.\n");
  {
    Collector c(root);
    Snapshot s = c.Collect();
    EXPECT_EQ(s.HostName, "ufficio-3");
    EXPECT_EQ(s.CPUModel, "AMD Ryzen 7 5800X 8-Core Processor");
    EXPECT_EQ(s.GPUName, "NVIDIA Corporation GA102 [GeForce RTX 3080]");
  }

  // A device the database does not list, then no database at all.
  write("sys/class/drm/card1/device/device", "0x2299\n");
  EXPECT_EQ(Collector(root).Collect().GPUName, "NVIDIA Corporation Device 2299");
  fs::remove(fs::path(root) / "usr/share/misc/pci.ids");
  EXPECT_EQ(Collector(root).Collect().GPUName, "10de:2299");

  // Without a graphics card, a PCI device of the display class.
  fs::remove_all(fs::path(root) / "sys/class/drm");
  write("sys/bus/pci/devices/0000:00:01.0/class", "0x020000\n");
  write("sys/bus/pci/devices/0000:00:01.0/vendor", "0x1af4\n");
  write("sys/bus/pci/devices/0000:00:01.0/device", "0x1041\n");
  write("sys/bus/pci/devices/0000:00:02.0/class", "0x030000\n");
  write("sys/bus/pci/devices/0000:00:02.0/vendor", "0x1234\n");
  write("sys/bus/pci/devices/0000:00:02.0/device", "0x1111\n");
  EXPECT_EQ(Collector(root).Collect().GPUName, "1234:1111");

  // A blank model name is reported blank, not replaced.
  write("proc/cpuinfo", "processor\t: 0\nmodel name\t:   \n");
  EXPECT_EQ(Collector(root).Collect().CPUModel, "");
}

TEST_F(Tree, NothingReadable) {
  Collector c(root);
  Snapshot s = c.Collect();
  EXPECT_EQ(s.HostName, "Linux PC");
  EXPECT_EQ(s.CPUModel, "CPU Linux");
  EXPECT_EQ(s.GPUName, "GPU Linux");
  EXPECT_EQ(s.CPUPercent, 0);
  EXPECT_EQ(s.RAMTotalGB, 0);
  EXPECT_EQ(s.RAMUsedGB, 0);
  EXPECT_EQ(s.RAMPercent, 0);
  EXPECT_TRUE(s.Disks.empty());
  EXPECT_EQ(s.Status, "ok");
  EXPECT_NE(Encode(s).find(R"("disks":null})"), std::string::npos);
}

}  // namespace
}  // namespace tessaran::health

// The driving of a watchdog device through its ioctls, with a fake driver
// behind the system-call seam (no machine here has a watchdog device).
// /dev/null stands in for the character device, so that opening works.
#include "riz/wdd/supervise/hw_watchdog.h"

#include <gtest/gtest.h>
#include <linux/watchdog.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "riz/common/sys.h"

namespace riz::wdd {
namespace {

// What the fake driver does and what it was told.
struct FakeDriver {
    // Clearing one of these flags makes the matching ioctl fail, as with a driver that does not
    // offer it.
    bool setTimeoutWorks = true;
    bool getTimeoutWorks = true;
    bool keepAliveWorks = true;
    // The driver's own time-out, unlike the 12 s the tests ask for, so that the two can be told
    // apart.
    int timeoutS = 30;
    int keepAlives = 0;
    std::string written;
};
// The fakes are plain functions without an object of their own, so they reach the current test's
// driver through this pointer. It is set only between SetUp and TearDown.
FakeDriver *driver = nullptr;

int fakeIoctl(int, unsigned long request, void *arg) {
    switch (request) {
    case WDIOC_GETSUPPORT: {
        watchdog_info info{};
        info.options = WDIOF_SETTIMEOUT | WDIOF_KEEPALIVEPING | WDIOF_MAGICCLOSE;
        info.firmware_version = 7;
        // The identity is an array of unsigned bytes in the kernel's structure, hence the cast.
        std::strcpy(reinterpret_cast<char *>(info.identity), "Fake WDT");
        std::memcpy(arg, &info, sizeof info);
        return 0;
    }
    case WDIOC_GETBOOTSTATUS:
        *static_cast<int *>(arg) = WDIOF_CARDRESET;
        return 0;
    case WDIOC_SETTIMEOUT:
        if (!driver->setTimeoutWorks) break;
        driver->timeoutS = *static_cast<int *>(arg);
        return 0;
    case WDIOC_GETTIMEOUT:
        if (!driver->getTimeoutWorks) break;
        *static_cast<int *>(arg) = driver->timeoutS;
        return 0;
    case WDIOC_KEEPALIVE:
        if (!driver->keepAliveWorks) break;
        ++driver->keepAlives;
        return 0;
    default:
        break;
    }
    // Switched-off and unknown requests break out of the switch to here. A refused keep-alive
    // reports ENOTTY, the usual answer to an ioctl a device does not know; the rest report EINVAL.
    errno = request == WDIOC_KEEPALIVE ? ENOTTY : EINVAL;
    return -1;
}

ssize_t fakeWrite(int, const void *buf, size_t len) {
    driver->written.append(static_cast<const char *>(buf), len);
    return static_cast<ssize_t>(len);
}

class DeviceDriving : public ::testing::Test {
protected:
    void SetUp() override {
        driver = &fake;
        sys::ops().ioctl = fakeIoctl;
        sys::ops().write = fakeWrite;
    }
    void TearDown() override {
        // The whole table is put back, not just the two calls replaced. The fixture's members are
        // destroyed after this, so by then no call may reach a fake, which would follow a null
        // pointer.
        sys::ops() = sys::libcOps();
        driver = nullptr;
    }
    FakeDriver fake;
    HardwareWatchdog device;
    std::string error;
};

TEST_F(DeviceDriving, TheTimeoutIsSetAndReadBackAndTheIdentityAndBootStatusKept) {
    ASSERT_TRUE(device.open("/dev/null", 12, &error)) << error;
    const WatchdogFacts &f = device.facts();
    EXPECT_TRUE(f.characterDevice);
    EXPECT_EQ(f.identity, "Fake WDT");
    EXPECT_EQ(f.firmware, 7u);
    EXPECT_TRUE(f.lastBootWasReset());
    EXPECT_EQ(f.timeoutS, 12);
    EXPECT_TRUE(f.timeoutFromDriver);
    // A third of the time-out: 12 s gives 4 s, or 4,000,000 microseconds.
    EXPECT_EQ(device.petIntervalUs(), 4'000'000);
    EXPECT_NE(describeWatchdog(f).find("Fake WDT, firmware 7), timeout 12 s, the last boot was a "
                                       "watchdog reset"),
              std::string::npos)
        << describeWatchdog(f);
}

TEST_F(DeviceDriving, ARefusedTimeoutLeavesTheDriversAndAnUntoldOneIsAssumed) {
    fake.setTimeoutWorks = false;
    ASSERT_TRUE(device.open("/dev/null", 12, &error));
    // Opening succeeds although the 12 s were refused, and reading back gives the 30 s still in
    // force.
    EXPECT_EQ(device.facts().timeoutS, 30);  // what the driver has

    // Setting is still refused as well, so the driver gives no time-out at all and the assumed one
    // is reported as not coming from it.
    fake.getTimeoutWorks = false;
    HardwareWatchdog silent;
    ASSERT_TRUE(silent.open("/dev/null", 0, &error));
    EXPECT_EQ(silent.facts().timeoutS, kAssumedWatchdogTimeoutS);
    EXPECT_FALSE(silent.facts().timeoutFromDriver);
}

TEST_F(DeviceDriving, PetsUseKeepAliveOrAByteWhereItIsRefusedAndACleanCloseWritesV) {
    ASSERT_TRUE(device.open("/dev/null", 0, &error));
    EXPECT_TRUE(device.pet());
    EXPECT_TRUE(device.pet());
    EXPECT_EQ(fake.keepAlives, 2);
    EXPECT_EQ(fake.written, "");

    // From here each pet falls back to writing one byte, a dot and not the V that a Linux watchdog
    // driver takes as the sign for an orderly close. Two pets leave "..", and the close adds the
    // V.
    fake.keepAliveWorks = false;
    EXPECT_TRUE(device.pet());
    EXPECT_TRUE(device.pet());
    EXPECT_TRUE(device.facts().keepAliveByWrite);
    EXPECT_EQ(fake.written, "..");
    device.close(false);
    EXPECT_EQ(fake.written, "..V");
}

TEST_F(DeviceDriving, KeepArmedOrAResetUnderWayNeverDisarms) {
    ASSERT_TRUE(device.open("/dev/null", 0, &error));
    // Closing with true leaves out the V, so the driver is not told to stop.
    device.close(true);
    EXPECT_EQ(fake.written, "");

    ASSERT_TRUE(device.open("/dev/null", 0, &error));
    // After this a pet reports false without reaching the driver, and even close(false), which
    // would otherwise write the V, writes nothing.
    device.stopFeeding();
    EXPECT_FALSE(device.pet());
    EXPECT_EQ(fake.keepAlives, 0);
    device.close(false);
    EXPECT_EQ(fake.written, "");
}

TEST_F(DeviceDriving, AMissingDeviceIsNamedWithTheCause) {
    // Only ioctl and write are faked, so this is a real open that fails with the system's own
    // error text.
    EXPECT_FALSE(device.open("/tmp/no-such-watchdog", 0, &error));
    EXPECT_NE(error.find("/tmp/no-such-watchdog: No such file or directory (no such device"),
              std::string::npos)
        << error;
    EXPECT_FALSE(device.isOpen());
}

}  // namespace
}  // namespace riz::wdd

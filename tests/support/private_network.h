// A network namespace of the test program's own, when it may make one: its
// loopback and fixed ports are then the program's alone, and nothing it
// sends can leave the machine. Registered as a global test environment, so
// it is made before any test starts a thread.
#pragma once

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "core/error.h"

namespace zorv::testing {

class PrivateNetwork : public ::testing::Environment {
 public:
  // Whether the program runs in a namespace of its own.
  static bool active() { return active_; }

  void SetUp() override {
    if (::unshare(CLONE_NEWNET) != 0) return;
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    up = up && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    if (s >= 0) ::close(s);
    if (!up) throw Error("loopback of the private network namespace did not come up");
    active_ = true;
  }

 private:
  static inline bool active_ = false;
};

}  // namespace zorv::testing

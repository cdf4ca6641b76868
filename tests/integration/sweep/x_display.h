#pragma once
// A private X display for tests: Xvfb started with -displayfd, optionally with
// openbox as its window manager, and our own X test clients. Everything is started
// and stopped here by process id; DISPLAY is pointed at this display for the test
// process only while the object lives.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/unit/core/test_children.h"

namespace vantrel::testing {

inline std::optional<std::string> read_line(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready <= 0) continue;
    char c = 0;
    ssize_t got = ::read(fd, &c, 1);
    if (got <= 0) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
}

class XDisplay {
 public:
  explicit XDisplay(bool with_window_manager) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // -displayfd: Xvfb picks a free display and writes its number when it is ready.
    xvfb_ = children_.spawn_with_fd(
        {"/usr/bin/Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "800x600x24"},
        fds[1], 3, devnull);
    ::close(fds[1]);
    if (xvfb_ > 0) {
      if (auto number = read_line(fds[0], std::chrono::seconds(20))) display_ = ":" + *number;
    }
    ::close(fds[0]);
    if (display_.empty()) {
      ::close(devnull);
      return;
    }
    display_env_.emplace("DISPLAY", display_);
    if (with_window_manager) {
      children_.spawn({"/usr/bin/openbox", "--sm-disable"}, devnull, devnull);
      wm_ready_ = wait_for_window_manager();
    }
    ::close(devnull);
  }

  bool ok() const { return !display_.empty(); }
  bool window_manager_ready() const { return wm_ready_; }
  const std::string& name() const { return display_; }
  TestChildren& children() { return children_; }
  ~XDisplay() {
    children_.stop_all();
    for (int fd : held_sockets_) ::close(fd);
  }
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  // Ends the X server now, as a crash would. Its display number stays taken until
  // this object goes, so a reconnect finds no server rather than one that another
  // test started meanwhile on the same number: the server's listening sockets are
  // first copied into this process and shut for reading, so they refuse connections
  // but keep their names bound (a new server then picks another number).
  void kill_server() {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, xvfb_, 0));
    if (pidfd >= 0) {
      std::error_code ec;
      for (const auto& entry :
           std::filesystem::directory_iterator("/proc/" + std::to_string(xvfb_) + "/fd", ec)) {
        const int target = std::atoi(entry.path().filename().c_str());
        const int fd = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, target, 0));
        if (fd < 0) continue;
        int listening = 0;
        socklen_t size = sizeof listening;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening &&
            ::shutdown(fd, SHUT_RD) == 0) {
          held_sockets_.push_back(fd);
        } else {
          ::close(fd);
        }
      }
      ::close(pidfd);
    }
    children_.signal(xvfb_, SIGKILL);
    children_.wait_exit(xvfb_, std::chrono::seconds(10));
  }

  // Starts a test client and waits for its "ready".
  pid_t start_client(const std::string& program, const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = children_.spawn(argv, fds[1]);
    ::close(fds[1]);
    auto line = read_line(fds[0], std::chrono::seconds(20));
    ::close(fds[0]);
    return line && *line == "ready" ? pid : -1;
  }

 private:
  // Ready once the manager has adopted a window of ours: its check window appears
  // early in its start, and windows mapped before its event loop runs can be lost.
  bool wait_for_window_manager() {
    Display* dpy = XOpenDisplay(display_.c_str());
    if (!dpy) return false;
    const Atom client_list = XInternAtom(dpy, "_NET_CLIENT_LIST", False);
    const Window root = DefaultRootWindow(dpy);
    auto managed = [&](Window w) {
      Atom type = None;
      int format = 0;
      unsigned long count = 0;
      unsigned long after = 0;
      unsigned char* data = nullptr;
      bool found = false;
      if (XGetWindowProperty(dpy, root, client_list, 0, 4096, False, XA_WINDOW, &type, &format,
                             &count, &after, &data) == Success &&
          type == XA_WINDOW && format == 32) {
        for (unsigned long i = 0; i < count; ++i) {
          long item = 0;
          std::memcpy(&item, data + i * sizeof(long), sizeof item);
          found = found || static_cast<Window>(item) == w;
        }
      }
      if (data) XFree(data);
      return found;
    };
    bool ready = false;
    for (int attempt = 0; attempt < 20 && !ready; ++attempt) {
      Window probe = XCreateSimpleWindow(dpy, root, 0, 0, 10, 10, 0, 0, 0);
      XMapWindow(dpy, probe);
      XSync(dpy, False);
      for (int i = 0; i < 40 && !ready; ++i) {
        ready = managed(probe);
        if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
      XDestroyWindow(dpy, probe);
      XSync(dpy, False);
      for (int i = 0; i < 200 && managed(probe); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    XCloseDisplay(dpy);
    return ready;
  }

  TestChildren children_;  // stopped last: clients, then the manager, then Xvfb
  std::string display_;
  bool wm_ready_ = false;
  pid_t xvfb_ = -1;
  std::vector<int> held_sockets_;  // the killed server's listeners, kept bound
  std::optional<ScopedEnv> display_env_;
};

}  // namespace vantrel::testing

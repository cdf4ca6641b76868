#pragma once
// A `ShellHandle` on in-memory backends: a tray built from a menu, a notifier, a main
// loop that runs when the test says so. Add a workspace or state as a test needs.
#include <memory>

#include "platform/fake/fake_main_loop.h"
#include "platform/fake/fake_notifier.h"
#include "platform/fake/fake_tray.h"
#include "platform/shell.h"

namespace vantrel::fake {

struct FakeShell {
  std::shared_ptr<FakeTray> tray;
  std::shared_ptr<FakeNotifier> notifier;
  std::shared_ptr<FakeMainLoop> main_loop;
  std::shared_ptr<ShellServices> services;
  ShellHandle handle;
};

inline FakeShell make_fake_shell(const Menu& menu, AppContext context = AppContext{}) {
  auto services = std::make_shared<ShellServices>();
  auto tray = std::make_shared<FakeTray>(menu);
  auto notifier = std::make_shared<FakeNotifier>();
  auto loop = std::make_shared<FakeMainLoop>();
  services->context = std::move(context);
  services->tray = tray;
  services->notifier = notifier;
  services->main_loop = loop;
  return FakeShell{tray, notifier, loop, services, ShellHandle(services)};
}

}  // namespace vantrel::fake

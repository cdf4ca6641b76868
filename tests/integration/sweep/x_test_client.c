/* A small X client for the sweep tests. It maps its windows, prints "ready" and then
 * waits for events.
 *
 *   --instance NAME --class NAME   WM_CLASS (left out when neither is given)
 *   --type normal|dialog|dock|utility|splash   _NET_WM_WINDOW_TYPE (none by default)
 *   --windows N                    number of top-level windows (1)
 *   --on-delete exit|ignore        what a WM_DELETE_WINDOW does: "exit" destroys that
 *                                  window and exits once all are gone (default);
 *                                  "ignore" does nothing
 *   --no-delete                    does not take part in WM_DELETE_WINDOW at all
 *   --ignore-term                  ignores SIGTERM, so only SIGKILL or a close ends it
 *   --no-pid                       sets neither _NET_WM_PID nor WM_CLIENT_MACHINE
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define MAX_WINDOWS 16

int main(int argc, char** argv) {
  const char* instance = NULL;
  const char* class_name = NULL;
  const char* type = NULL;
  int windows = 1;
  int exit_on_delete = 1;
  int takes_delete = 1;
  int set_pid = 1;
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--instance") && i + 1 < argc) {
      instance = argv[++i];
    } else if (!strcmp(argv[i], "--class") && i + 1 < argc) {
      class_name = argv[++i];
    } else if (!strcmp(argv[i], "--type") && i + 1 < argc) {
      type = argv[++i];
    } else if (!strcmp(argv[i], "--windows") && i + 1 < argc) {
      windows = atoi(argv[++i]);
    } else if (!strcmp(argv[i], "--on-delete") && i + 1 < argc) {
      exit_on_delete = !strcmp(argv[++i], "exit");
    } else if (!strcmp(argv[i], "--no-delete")) {
      takes_delete = 0;
    } else if (!strcmp(argv[i], "--ignore-term")) {
      signal(SIGTERM, SIG_IGN);
    } else if (!strcmp(argv[i], "--no-pid")) {
      set_pid = 0;
    } else {
      fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (windows < 1 || windows > MAX_WINDOWS) return 2;

  Display* dpy = XOpenDisplay(NULL);
  if (!dpy) {
    fprintf(stderr, "no display\n");
    return 3;
  }
  Atom wm_protocols = XInternAtom(dpy, "WM_PROTOCOLS", False);
  Atom wm_delete = XInternAtom(dpy, "WM_DELETE_WINDOW", False);
  Atom net_wm_pid = XInternAtom(dpy, "_NET_WM_PID", False);
  Atom net_wm_window_type = XInternAtom(dpy, "_NET_WM_WINDOW_TYPE", False);

  Window list[MAX_WINDOWS];
  int open_windows = windows;
  for (int i = 0; i < windows; ++i) {
    Window w =
        XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 10 * i, 10 * i, 120, 80, 0, 0, 0xffffff);
    list[i] = w;
    if (instance || class_name) {
      XClassHint hint;
      hint.res_name = (char*)(instance ? instance : "");
      hint.res_class = (char*)(class_name ? class_name : "");
      XSetClassHint(dpy, w, &hint);
    }
    if (takes_delete) XSetWMProtocols(dpy, w, &wm_delete, 1);
    if (set_pid) {
      long pid = (long)getpid();
      XChangeProperty(dpy, w, net_wm_pid, XA_CARDINAL, 32, PropModeReplace, (unsigned char*)&pid,
                      1);
      char host[256] = {0};
      gethostname(host, sizeof host - 1);
      XTextProperty text;
      char* hosts[1] = {host};
      if (XStringListToTextProperty(hosts, 1, &text)) {
        XSetWMClientMachine(dpy, w, &text);
        XFree(text.value);
      }
    }
    if (type) {
      char name[64];
      snprintf(name, sizeof name, "_NET_WM_WINDOW_TYPE_%s", type);
      for (char* c = name; *c; ++c) {
        if (*c >= 'a' && *c <= 'z') *c = (char)(*c - 'a' + 'A');
      }
      Atom value = XInternAtom(dpy, name, False);
      XChangeProperty(dpy, w, net_wm_window_type, XA_ATOM, 32, PropModeReplace,
                      (unsigned char*)&value, 1);
    }
    XSelectInput(dpy, w, StructureNotifyMask);
    XMapWindow(dpy, w);
  }
  XSync(dpy, False);
  printf("ready\n");
  fflush(stdout);

  for (;;) {
    XEvent event;
    XNextEvent(dpy, &event);
    if (event.type != ClientMessage) continue;
    if (event.xclient.message_type != wm_protocols) continue;
    if ((Atom)event.xclient.data.l[0] != wm_delete || !exit_on_delete) continue;
    for (int i = 0; i < windows; ++i) {
      if (list[i] == event.xclient.window) {
        XDestroyWindow(dpy, list[i]);
        list[i] = 0;
        --open_windows;
      }
    }
    XSync(dpy, False);
    if (open_windows == 0) break;
  }
  XCloseDisplay(dpy);
  return 0;
}

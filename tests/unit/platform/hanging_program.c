/* A program that never answers in time, whatever it is asked: it stands in for a loader
   that hangs. The bound of whoever started it ends it. Linked without the C library and
   statically, as a loader is: it names no loader of its own. */
void _start(void) {
  for (;;) {
  }
}

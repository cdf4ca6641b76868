/* A program linked statically that writes a line, as a loader asked about a program
   starts to list what it loads, and then ends by SIGSEGV, whatever it is asked: a
   loader that crashes midway through its answer. */
#include <signal.h>
#include <stdio.h>

int main(void) {
  puts("\tlisted so far");
  fflush(stdout);
  raise(SIGSEGV);
  return 0;
}

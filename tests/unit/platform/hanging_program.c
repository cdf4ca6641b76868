/* A program that never answers in time, whatever it is asked: it stands in for a loader
   that hangs. The bound of whoever started it ends it. */
#include <unistd.h>

int main(void) {
  sleep(30);
  return 0;
}

/* A program linked statically, as a release may hold one. Started without arguments it
   answers as the bundle's helpers do: a usage line naming it (the last name of its
   argv[0]) on standard error, and status 2; so it may stand in any program's place. */
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
  const char* name = argc > 0 ? argv[0] : "";
  const char* slash = strrchr(name, '/');
  fprintf(stderr, "usage: %s\n", slash != NULL ? slash + 1 : name);
  return 2;
}

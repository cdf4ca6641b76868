/* A program that finds its library through its own location (RPATH $ORIGIN/../lib), as
   a runtime shipped in a folder of its own does. Started without arguments it answers
   as the bundle's helpers do: a usage line naming it (the last name of its argv[0]) on
   standard error, and status 2. */
#include <stdio.h>
#include <string.h>

const char* vantrel_origin_word(void);

int main(int argc, char** argv) {
  const char* name = argc > 0 ? argv[0] : "";
  const char* slash = strrchr(name, '/');
  fprintf(stderr, "%s: %s\n", vantrel_origin_word(), slash != NULL ? slash + 1 : name);
  return 2;
}

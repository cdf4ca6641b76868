/* A program linked statically that ends at once with status 0 and says nothing, whatever
   it is asked: a loader that gives no answer. */
int main(void) { return 0; }

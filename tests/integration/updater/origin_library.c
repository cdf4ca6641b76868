/* The library of origin_program.c, which finds it beside its own folder ($ORIGIN). */
const char* vantrel_origin_word(void) { return "usage"; }

/* The shape sh_treg_combine breaks: a branch on a value loaded from memory. */
int branch_on_load(volatile int* p, int a, int b) {
  if (*p) return a;
  return b;
}

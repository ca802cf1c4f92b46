// Linked with one layer's whole library and the layers it declares: the link fails when that
// layer calls into a layer above it. Never run.
int main() {
  return 0;
}

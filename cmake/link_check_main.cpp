// Entry point of the layer link checks: a program made of one layer's
// objects and the layers below it. Linking it is the check; it never runs.
int main() {
  return 0;
}

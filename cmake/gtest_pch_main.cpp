// The program that owns the test programs' shared precompiled GoogleTest
// headers; it is built only for them and never run.
int main() { return 0; }

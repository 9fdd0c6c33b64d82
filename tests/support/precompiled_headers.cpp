// The one source of qiv_test_pch, the program whose precompiled headers the
// test programs reuse; it does nothing itself.
int main() { return 0; }

// The one source of qiv_test_pch and qiv_test_base_pch, the programs whose
// precompiled headers the test programs reuse; it does nothing itself.
int main() { return 0; }

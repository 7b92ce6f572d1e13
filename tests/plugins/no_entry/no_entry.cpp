// A shared library that is not a plug-in: it exports something, but no kovFunction.
extern "C" __attribute__((visibility("default"))) int not_an_entry() {
    return 0;
}

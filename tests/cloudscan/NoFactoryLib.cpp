// A loadable library without CreateZORObject, for the load tests.
extern "C" __attribute__((visibility("default"))) int zvtest_not_a_factory() { return 7; }

// A library that loads but exports no module record.
extern "C" __attribute__((visibility("default"))) int orvaloNotAPlugin() { return 0; }

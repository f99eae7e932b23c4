// Tickwise, the timing and set-up utility.
#include "utility/batch.h"

int main(int argc, char** argv) { return utility::tickwise_main(argc, argv); }

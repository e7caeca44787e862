// The product that the demo updates: it says which version it is and what it was started with,
// so that a relaunch after the update shows both at a glance.
#include <cstdio>

int main(int argc, char* argv[])
{
    std::printf("Demo Product %s\n", DEMO_PRODUCT_VERSION);
    for (int i = 0; i < argc; ++i)
        std::printf("  argv[%d] = %s\n", i, argv[i]);
    return 0;
}

// Prints the path that the support library finds for this program, for the test that starts it
// under another argv[0].
#include "basictools/sharedobject.h"

#include <iostream>

int main()
{
    std::cout << Toravex::GetDyLibFullPath();
    return 0;
}

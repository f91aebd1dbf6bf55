// Stands in for a viewer process: stays alive for a while, whatever its arguments.
#include <unistd.h>

int main() {
  sleep(30);
  return 0;
}

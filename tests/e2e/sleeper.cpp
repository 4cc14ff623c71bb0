// Waits until a signal ends it, whatever its arguments.
#include <unistd.h>

int main() {
  for (;;) ::pause();
}

/* The client the bench twin of the program starts: writes the CLOCK_MONOTONIC
 * time of its start, in nanoseconds, to bench_client_started in its current
 * directory and exits. The script reads the same clock before starting the
 * program, so the difference is the time a player waits for the game. */
#include <stdio.h>
#include <time.h>

int main(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    FILE* out = fopen("bench_client_started", "w");
    if (out == NULL) return 1;
    fprintf(out, "%lld\n", (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
    return fclose(out) == 0 ? 0 : 1;
}

/* An embedding program that starts and finalises the interpreter several times in one
   process: each round initialises a runtime, sets ROUND, runs the script given as the second
   argument and finalises. Every round runs, whatever the ones before did; the exit status
   says whether any of them failed. With a third argument "fill-exit-table", the first round
   first takes every free entry of the table of Py_AtExit functions. */
#include <Python.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void do_nothing(void) {}

int main(int argc, char **argv) {
    if (argc != 3 && argc != 4) {
        fprintf(stderr, "usage: %s ROUNDS SCRIPT [fill-exit-table]\n", argv[0]);
        return 2;
    }
    const int rounds = atoi(argv[1]);
    const int fill_exit_table = argc == 4 && strcmp(argv[3], "fill-exit-table") == 0;
    int failed = 0;
    for (int round = 1; round <= rounds; ++round) {
        Py_Initialize();
        if (round == 1 && fill_exit_table) {
            while (Py_AtExit(do_nothing) == 0) {
            }
        }
        char setup[32];
        snprintf(setup, sizeof setup, "ROUND = %d\n", round);
        if (PyRun_SimpleString(setup) != 0 || PyRun_SimpleString(argv[2]) != 0) {
            fprintf(stderr, "round %d failed\n", round);
            failed = 1;
        }
        fflush(stdout);
        if (Py_FinalizeEx() < 0) {
            fprintf(stderr, "round %d did not finalise cleanly\n", round);
            failed = 1;
        }
    }
    return failed;
}

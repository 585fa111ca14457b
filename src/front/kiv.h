// Program start-up and the trigger.
#pragma once

int initialize_kiv(char** envp);
void deinitialize_kiv(void);
int parse_options(int argc, char* argv[]);
void kiv_init_options(void);
int kiv_main(int argc, char* argv[], char** envp);

// Polled by the runner and the client loop: fires the trigger when the
// trigger file appears or the trigger time-out passes.
void check_trigger_file(void);

// Loading a job's engine by its "ioengine" name.
#pragma once

struct thread_data;

// Loads (or keeps, when the name is unchanged) the job's engine; 0 or 1.
int ioengine_load(thread_data* td);

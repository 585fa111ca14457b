// The engine registry: the built-in engines and those loaded from a shared
// library, registered by name; the engines themselves implement the table of
// io/ioengine_ops.h, one per file in this folder.
//
// Thread safety: the registry is filled by start-up constructors before any
// worker exists and only read afterwards.
#pragma once

#include "io/ioengine_ops.h"

struct thread_data;
struct kiv_file;

// Registry, in registration order (the order of the "--enghelp" listing).
void register_ioengine(ioengine_ops* ops);
void unregister_ioengine(ioengine_ops* ops);
// Registers the built-in engines once (start-up runs it before main).
void register_builtin_ioengines(void);
ioengine_ops* find_ioengine(const char* name);
// Calls fn for every registered engine, in order.
void for_each_ioengine(void (*fn)(const ioengine_ops* ops, void* arg), void* arg);

// The engine named by the job's "ioengine" option: registered, or loaded
// from a shared library (each job holds its own library reference). Null
// when not found or refused; the messages are logged.
ioengine_ops* load_ioengine(thread_data* td);
// The table found in a loaded library: the symbol named like path, then
// "ioengine", then the function "get_ioengine"; null when none yields one.
ioengine_ops* ioengine_from_library(void* handle, const char* path,
                                    void* (*lookup)(void* handle, const char* symbol));
// 0 when the job can use the engine, else 1 with the reason logged.
int check_engine_ops(const thread_data* td, const ioengine_ops* ops);
// Releases the option block and the library reference; clears td->io_ops.
void free_ioengine(thread_data* td);
// The engine's cleanup at the end of the job's worker; the table, option
// block and library reference stay until the job record is released.
void close_ioengine(thread_data* td);

// Shared by the engines for the sync kinds and trims: the platform call's
// result, negative with the unit's error set on failure. A trim of a
// sequential zone (zonemode=zbd) resets the zone's write pointer instead.
int do_io_u_sync(const thread_data* td, io_u* u);
int do_io_u_trim(thread_data* td, io_u* u);

// Whether the block device that holds f has poll queues, which polled
// completions ("hipri") need: true, or false after one line saying so that
// names the engine and the device and ends with then (what follows).
bool device_polls(const kiv_file* f, const char* engine, const char* then);

// A small JSON tree and its printer. Nodes are plain records on the heap;
// every node owns its children, so freeing an object or an array frees the
// whole subtree. Pairs keep their insertion order and duplicate names are
// not detected.
//
// Strings are stored already escaped. Control characters are escaped so that
// any text gives a valid document; bytes above 127 pass unchanged.
#pragma once

#include <cstdint>

#include "base/buf_output.h"

enum {
  JSON_TYPE_STRING = 0,
  JSON_TYPE_INTEGER = 1,
  JSON_TYPE_FLOAT = 2,
  JSON_TYPE_OBJECT = 3,
  JSON_TYPE_ARRAY = 4,
};

enum {
  JSON_PARENT_TYPE_PAIR = 0,
  JSON_PARENT_TYPE_ARRAY = 1,
};

struct json_object;
struct json_array;
struct json_pair;

struct json_value {
  int type;
  union {
    long long integer_number;
    double float_number;
    char* string;
    json_object* object;
    json_array* array;
  };
  int parent_type;
  union {
    json_pair* parent_pair;
    json_array* parent_array;
  };
};

struct json_object {
  json_pair** pairs;
  int pair_cnt;
  json_value* parent;  // null for a root
};

struct json_array {
  json_value** values;
  int value_cnt;
  json_value* parent;
};

struct json_pair {
  char* name;
  json_value* value;
  json_object* parent;
};

// Empty nodes; null when out of memory.
json_object* json_create_object(void);
json_array* json_create_array(void);

// Values; null when out of memory. A null text is stored as "".
json_value* json_create_value_int(long long number);
json_value* json_create_value_float(double number);
json_value* json_create_value_string(const char* str);
json_value* json_create_value_object(json_object* obj);
json_value* json_create_value_array(json_array* array);
void json_free_value(json_value* value);

// Adds value under name; 0, or ENOMEM when the pair could not be added, in
// which case value has been freed. A null obj or value also gives ENOMEM
// (the value, if any, is freed), so the result of a failed create can be
// passed on directly.
int json_object_add_value_type(json_object* obj, const char* name, json_value* value);
int json_object_add_value_int(json_object* obj, const char* name, long long number);
int json_object_add_value_float(json_object* obj, const char* name, double number);
int json_object_add_value_string(json_object* obj, const char* name, const char* str);
// obj / array becomes part of the tree; on failure it is freed.
int json_object_add_value_object(json_object* obj, const char* name, json_object* child);
int json_object_add_value_array(json_object* obj, const char* name, json_array* array);

int json_array_add_value_type(json_array* array, json_value* value);
int json_array_add_value_int(json_array* array, long long number);
int json_array_add_value_string(json_array* array, const char* str);
int json_array_add_value_object(json_array* array, json_object* child);

// Prints the tree, two spaces of indentation per level, without a final
// newline. Floats print with six decimals; a non-finite float prints as 0.
void json_print_object(const json_object* obj, buf_output* out);

void json_free_object(json_object* obj);
void json_free_array(json_array* array);

// The escaped copy of str (malloc'd); null when out of memory.
char* json_escape(const char* str);

/*
 * Builds, prints and frees a JSON tree of heap nodes. The typed add functions create a value and
 * pass it straight to one of two generic adders, which either link it to its parent or free it, so
 * one return code covers both steps. Names and strings are escaped when stored, which lets the
 * printer copy them out as they are. Printing and freeing recurse through each value's type, so
 * stack use grows with the nesting depth.
 */
#include "base/json.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Makes room for one more element on each add, so no capacity is stored. On failure the old array
// stays valid and still belongs to the caller.
void* grow(void* arr, int cnt, size_t elem) {
  return realloc(arr, (static_cast<size_t>(cnt) + 1) * elem);
}

void put(buf_output* out, const char* text) { buf_output_add(out, text, strlen(text)); }

void indent(buf_output* out, int level) {
  for (int i = 0; i < level; i++) buf_output_add(out, "  ", 2);
}

// Declared ahead because containers print their elements through it and it calls back into them.
void print_value(const json_value* v, int level, buf_output* out);

// Does not indent the opening brace, as the caller has already written the name or the array
// indentation before it. Members sit one level deeper than the closing brace.
void print_object(const json_object* obj, int level, buf_output* out) {
  put(out, "{\n");
  for (int i = 0; i < obj->pair_cnt; i++) {
    const json_pair* p = obj->pairs[i];
    // Writing the separator before each pair but the first leaves no comma after the last one,
    // which JSON forbids.
    if (i) put(out, ",\n");
    indent(out, level + 1);
    put(out, "\"");
    put(out, p->name);
    put(out, "\" : ");
    print_value(p->value, level + 1, out);
  }
  put(out, "\n");
  indent(out, level);
  put(out, "}");
}

void print_array(const json_array* array, int level, buf_output* out) {
  put(out, "[\n");
  for (int i = 0; i < array->value_cnt; i++) {
    if (i) put(out, ",\n");
    indent(out, level + 1);
    print_value(array->values[i], level + 1, out);
  }
  put(out, "\n");
  indent(out, level);
  put(out, "]");
}

void print_value(const json_value* v, int level, buf_output* out) {
  char num[64];
  switch (v->type) {
    case JSON_TYPE_STRING:
      put(out, "\"");
      put(out, v->string);
      put(out, "\"");
      break;
    case JSON_TYPE_INTEGER:
      snprintf(num, sizeof(num), "%lld", v->integer_number);
      put(out, num);
      break;
    case JSON_TYPE_FLOAT: {
      // nan and inf are not JSON.
      const double f = std::isfinite(v->float_number) ? v->float_number : 0.0;
      // %f of a huge double does not fit a small buffer.
      const int n = snprintf(num, sizeof(num), "%f", f);
      if (n >= 0 && static_cast<size_t>(n) < sizeof(num)) {
        put(out, num);
      } else if (n > 0) {
        // The extra byte is for the terminator, which is not appended. 1e20 needs 28 characters
        // and fits num; 1e300 needs 308 and comes here.
        std::string big(static_cast<size_t>(n) + 1, '\0');
        snprintf(big.data(), big.size(), "%f", f);
        buf_output_add(out, big.data(), static_cast<size_t>(n));
      }
      break;
    }
    case JSON_TYPE_OBJECT:
      print_object(v->object, level, out);
      break;
    case JSON_TYPE_ARRAY:
      print_array(v->array, level, out);
      break;
  }
}

// The record goes last, since name and value are reached through it.
void free_pair(json_pair* p) {
  free(p->name);
  json_free_value(p->value);
  free(p);
}

}  // namespace

char* json_escape(const char* str) {
  if (!str) str = "";
  std::string s;
  for (const char* c = str; *c; c++) {
    // With a signed char, a byte such as 0xc3 would be negative, pass the test for less than 0x20
    // and be escaped as a control character.
    const unsigned char ch = static_cast<unsigned char>(*c);
    switch (ch) {
      case '"':
        s += "\\\"";
        break;
      case '\\':
        s += "\\\\";
        break;
      case '\b':
        s += "\\b";
        break;
      case '\f':
        s += "\\f";
        break;
      case '\n':
        s += "\\n";
        break;
      case '\r':
        s += "\\r";
        break;
      case '\t':
        s += "\\t";
        break;
      default:
        if (ch < 0x20) {
          char hex[8];
          snprintf(hex, sizeof(hex), "\\u%04x", ch);
          s += hex;
        } else {
          s += static_cast<char>(ch);
        }
    }
  }
  // strdup gives malloc'd memory, so json_free_value and free_pair can release it with free.
  return strdup(s.c_str());
}

json_object* json_create_object(void) {
  // Zeroed memory is already a valid empty object: a count of 0 and a null array, which realloc
  // can grow and free accepts.
  return static_cast<json_object*>(calloc(1, sizeof(json_object)));
}

json_array* json_create_array(void) {
  return static_cast<json_array*>(calloc(1, sizeof(json_array)));
}

json_value* json_create_value_int(long long number) {
  json_value* v = static_cast<json_value*>(calloc(1, sizeof(json_value)));
  if (!v) return nullptr;
  v->type = JSON_TYPE_INTEGER;
  v->integer_number = number;
  return v;
}

json_value* json_create_value_float(double number) {
  json_value* v = static_cast<json_value*>(calloc(1, sizeof(json_value)));
  if (!v) return nullptr;
  v->type = JSON_TYPE_FLOAT;
  v->float_number = number;
  return v;
}

json_value* json_create_value_string(const char* str) {
  char* copy = json_escape(str);
  if (!copy) return nullptr;
  json_value* v = static_cast<json_value*>(calloc(1, sizeof(json_value)));
  if (!v) {
    // The text was escaped before the node was allocated, so it has no owner yet and must be
    // released here.
    free(copy);
    return nullptr;
  }
  v->type = JSON_TYPE_STRING;
  v->string = copy;
  return v;
}

// Takes over obj whether or not it succeeds, so the caller must not free it afterwards. An object
// may hang under one value only, or freeing the tree would free it twice.
json_value* json_create_value_object(json_object* obj) {
  if (!obj) return nullptr;
  json_value* v = static_cast<json_value*>(calloc(1, sizeof(json_value)));
  if (!v) {
    json_free_object(obj);
    return nullptr;
  }
  v->type = JSON_TYPE_OBJECT;
  v->object = obj;
  // The back link leads from a container to its value, and from there to the pair or array that
  // holds it.
  obj->parent = v;
  return v;
}

// Ownership works as for objects: the array is freed here if its node cannot be allocated.
json_value* json_create_value_array(json_array* array) {
  if (!array) return nullptr;
  json_value* v = static_cast<json_value*>(calloc(1, sizeof(json_value)));
  if (!v) {
    json_free_array(array);
    return nullptr;
  }
  v->type = JSON_TYPE_ARRAY;
  v->array = array;
  array->parent = v;
  return v;
}

void json_free_value(json_value* v) {
  if (!v) return;
  // The type tells which union member is live. Numbers own no memory beyond the node itself.
  switch (v->type) {
    case JSON_TYPE_STRING:
      free(v->string);
      break;
    case JSON_TYPE_OBJECT:
      json_free_object(v->object);
      break;
    case JSON_TYPE_ARRAY:
      json_free_array(v->array);
      break;
    default:
      break;
  }
  free(v);
}

// Does not unlink obj from a parent, so it is meant for a root or for a container not yet added; a
// linked one is freed along with its tree.
void json_free_object(json_object* obj) {
  if (!obj) return;
  for (int i = 0; i < obj->pair_cnt; i++) free_pair(obj->pairs[i]);
  free(obj->pairs);
  free(obj);
}

void json_free_array(json_array* array) {
  if (!array) return;
  for (int i = 0; i < array->value_cnt; i++) json_free_value(array->values[i]);
  free(array->values);
  free(array);
}

int json_object_add_value_type(json_object* obj, const char* name, json_value* value) {
  if (!obj || !value || !name) {
    json_free_value(value);
    return ENOMEM;
  }
  // Each allocation runs only if the one before it succeeded, so pairs is null after any failure
  // and a single branch cleans up. The tree is not changed until all three have worked.
  json_pair* p = static_cast<json_pair*>(calloc(1, sizeof(json_pair)));
  char* copy = p ? json_escape(name) : nullptr;
  json_pair** pairs =
      copy ? static_cast<json_pair**>(grow(obj->pairs, obj->pair_cnt, sizeof(json_pair*)))
           : nullptr;
  if (!pairs) {
    free(copy);
    free(p);
    json_free_value(value);
    return ENOMEM;
  }
  // Stored at once, because realloc may have moved the array and the old pointer is then dead.
  obj->pairs = pairs;
  p->name = copy;
  p->value = value;
  p->parent = obj;
  // parent_type says which member of the parent union may be read, so the two are set together.
  value->parent_type = JSON_PARENT_TYPE_PAIR;
  value->parent_pair = p;
  obj->pairs[obj->pair_cnt++] = p;
  return 0;
}

int json_object_add_value_int(json_object* obj, const char* name, long long number) {
  return json_object_add_value_type(obj, name, json_create_value_int(number));
}

int json_object_add_value_float(json_object* obj, const char* name, double number) {
  return json_object_add_value_type(obj, name, json_create_value_float(number));
}

int json_object_add_value_string(json_object* obj, const char* name, const char* str) {
  return json_object_add_value_type(obj, name, json_create_value_string(str));
}

int json_object_add_value_object(json_object* obj, const char* name, json_object* child) {
  return json_object_add_value_type(obj, name, json_create_value_object(child));
}

int json_object_add_value_array(json_object* obj, const char* name, json_array* array) {
  return json_object_add_value_type(obj, name, json_create_value_array(array));
}

// Follows the same ownership rule as the object adder: value is linked on success and freed on
// failure. Elements have no name, so the array points at the value directly and no pair is
// allocated.
int json_array_add_value_type(json_array* array, json_value* value) {
  if (!array || !value) {
    json_free_value(value);
    return ENOMEM;
  }
  json_value** values =
      static_cast<json_value**>(grow(array->values, array->value_cnt, sizeof(json_value*)));
  if (!values) {
    json_free_value(value);
    return ENOMEM;
  }
  array->values = values;
  value->parent_type = JSON_PARENT_TYPE_ARRAY;
  value->parent_array = array;
  array->values[array->value_cnt++] = value;
  return 0;
}

int json_array_add_value_int(json_array* array, long long number) {
  return json_array_add_value_type(array, json_create_value_int(number));
}

int json_array_add_value_string(json_array* array, const char* str) {
  return json_array_add_value_type(array, json_create_value_string(str));
}

int json_array_add_value_object(json_array* array, json_object* child) {
  return json_array_add_value_type(array, json_create_value_object(child));
}

void json_print_object(const json_object* obj, buf_output* out) {
  // A null obj prints nothing. Level 0 puts the outer closing brace at the left margin.
  if (obj) print_object(obj, 0, out);
}

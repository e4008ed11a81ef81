#include "runner/embed/fl_value.h"

#include <cstring>
#include <string>
#include <vector>

struct _FlValue {
  gint ref_count = 1;
  FlValueType type = FL_VALUE_TYPE_NULL;
  bool b = false;
  int64_t i = 0;
  double f = 0;
  std::string s;
  std::vector<uint8_t> u8;
  std::vector<int32_t> i32;
  std::vector<int64_t> i64;
  std::vector<float> f32;
  std::vector<double> f64;
  // List elements, or map keys with their values in `values`.
  std::vector<FlValue*> items;
  std::vector<FlValue*> values;

  explicit _FlValue(FlValueType t) : type(t) {}
};

namespace {

FlValue* make(FlValueType type) { return new FlValue(type); }

template <typename T>
std::vector<T> copy_of(const T* data, size_t length) {
  return length == 0 ? std::vector<T>{} : std::vector<T>(data, data + length);
}

}  // namespace

FlValue* fl_value_new_null() { return make(FL_VALUE_TYPE_NULL); }

FlValue* fl_value_new_bool(bool value) {
  FlValue* v = make(FL_VALUE_TYPE_BOOL);
  v->b = value;
  return v;
}

FlValue* fl_value_new_int(int64_t value) {
  FlValue* v = make(FL_VALUE_TYPE_INT);
  v->i = value;
  return v;
}

FlValue* fl_value_new_float(double value) {
  FlValue* v = make(FL_VALUE_TYPE_FLOAT);
  v->f = value;
  return v;
}

FlValue* fl_value_new_string(const gchar* value) {
  return fl_value_new_string_sized(value, value == nullptr ? 0 : strlen(value));
}

FlValue* fl_value_new_string_sized(const gchar* value, size_t length) {
  FlValue* v = make(FL_VALUE_TYPE_STRING);
  if (length > 0) v->s.assign(value, length);
  return v;
}

FlValue* fl_value_new_uint8_list(const uint8_t* data, size_t length) {
  FlValue* v = make(FL_VALUE_TYPE_UINT8_LIST);
  v->u8 = copy_of(data, length);
  return v;
}

FlValue* fl_value_new_int32_list(const int32_t* data, size_t length) {
  FlValue* v = make(FL_VALUE_TYPE_INT32_LIST);
  v->i32 = copy_of(data, length);
  return v;
}

FlValue* fl_value_new_int64_list(const int64_t* data, size_t length) {
  FlValue* v = make(FL_VALUE_TYPE_INT64_LIST);
  v->i64 = copy_of(data, length);
  return v;
}

FlValue* fl_value_new_float32_list(const float* data, size_t length) {
  FlValue* v = make(FL_VALUE_TYPE_FLOAT32_LIST);
  v->f32 = copy_of(data, length);
  return v;
}

FlValue* fl_value_new_float_list(const double* data, size_t length) {
  FlValue* v = make(FL_VALUE_TYPE_FLOAT_LIST);
  v->f64 = copy_of(data, length);
  return v;
}

FlValue* fl_value_new_list() { return make(FL_VALUE_TYPE_LIST); }

FlValue* fl_value_new_map() { return make(FL_VALUE_TYPE_MAP); }

FlValue* fl_value_ref(FlValue* value) {
  g_return_val_if_fail(value != nullptr, nullptr);
  g_atomic_int_inc(&value->ref_count);
  return value;
}

void fl_value_unref(FlValue* value) {
  if (value == nullptr) return;
  if (!g_atomic_int_dec_and_test(&value->ref_count)) return;
  for (FlValue* child : value->items) fl_value_unref(child);
  for (FlValue* child : value->values) fl_value_unref(child);
  delete value;
}

FlValueType fl_value_get_type(FlValue* value) {
  g_return_val_if_fail(value != nullptr, FL_VALUE_TYPE_NULL);
  return value->type;
}

bool fl_value_equal(FlValue* a, FlValue* b) {
  g_return_val_if_fail(a != nullptr && b != nullptr, false);
  if (a->type != b->type) return false;
  switch (a->type) {
    case FL_VALUE_TYPE_NULL:
      return true;
    case FL_VALUE_TYPE_BOOL:
      return a->b == b->b;
    case FL_VALUE_TYPE_INT:
      return a->i == b->i;
    case FL_VALUE_TYPE_FLOAT:
      return a->f == b->f;
    case FL_VALUE_TYPE_STRING:
      return a->s == b->s;
    case FL_VALUE_TYPE_UINT8_LIST:
      return a->u8 == b->u8;
    case FL_VALUE_TYPE_INT32_LIST:
      return a->i32 == b->i32;
    case FL_VALUE_TYPE_INT64_LIST:
      return a->i64 == b->i64;
    case FL_VALUE_TYPE_FLOAT32_LIST:
      return a->f32 == b->f32;
    case FL_VALUE_TYPE_FLOAT_LIST:
      return a->f64 == b->f64;
    case FL_VALUE_TYPE_LIST:
    case FL_VALUE_TYPE_MAP:
      if (a->items.size() != b->items.size()) return false;
      for (size_t i = 0; i < a->items.size(); i++) {
        if (!fl_value_equal(a->items[i], b->items[i])) return false;
        if (a->type == FL_VALUE_TYPE_MAP && !fl_value_equal(a->values[i], b->values[i]))
          return false;
      }
      return true;
  }
  return false;
}

void fl_value_append(FlValue* list, FlValue* child) {
  g_return_if_fail(list != nullptr && child != nullptr);
  fl_value_append_take(list, fl_value_ref(child));
}

void fl_value_append_take(FlValue* list, FlValue* child) {
  g_return_if_fail(list != nullptr && list->type == FL_VALUE_TYPE_LIST && child != nullptr);
  list->items.push_back(child);
}

FlValue* fl_value_get_list_value(FlValue* list, size_t index) {
  g_return_val_if_fail(list != nullptr && list->type == FL_VALUE_TYPE_LIST, nullptr);
  g_return_val_if_fail(index < list->items.size(), nullptr);
  return list->items[index];
}

void fl_value_set(FlValue* map, FlValue* key, FlValue* value) {
  g_return_if_fail(key != nullptr && value != nullptr);
  fl_value_set_take(map, fl_value_ref(key), fl_value_ref(value));
}

void fl_value_set_take(FlValue* map, FlValue* key, FlValue* value) {
  g_return_if_fail(map != nullptr && map->type == FL_VALUE_TYPE_MAP);
  g_return_if_fail(key != nullptr && value != nullptr);
  for (size_t i = 0; i < map->items.size(); i++) {
    if (fl_value_equal(map->items[i], key)) {
      fl_value_unref(key);
      fl_value_unref(map->values[i]);
      map->values[i] = value;
      return;
    }
  }
  map->items.push_back(key);
  map->values.push_back(value);
}

void fl_value_set_string(FlValue* map, const gchar* key, FlValue* value) {
  g_return_if_fail(value != nullptr);
  fl_value_set_take(map, fl_value_new_string(key), fl_value_ref(value));
}

void fl_value_set_string_take(FlValue* map, const gchar* key, FlValue* value) {
  fl_value_set_take(map, fl_value_new_string(key), value);
}

FlValue* fl_value_get_map_key(FlValue* map, size_t index) {
  g_return_val_if_fail(map != nullptr && map->type == FL_VALUE_TYPE_MAP, nullptr);
  g_return_val_if_fail(index < map->items.size(), nullptr);
  return map->items[index];
}

FlValue* fl_value_get_map_value(FlValue* map, size_t index) {
  g_return_val_if_fail(map != nullptr && map->type == FL_VALUE_TYPE_MAP, nullptr);
  g_return_val_if_fail(index < map->values.size(), nullptr);
  return map->values[index];
}

FlValue* fl_value_lookup(FlValue* map, FlValue* key) {
  g_return_val_if_fail(map != nullptr && map->type == FL_VALUE_TYPE_MAP, nullptr);
  g_return_val_if_fail(key != nullptr, nullptr);
  for (size_t i = 0; i < map->items.size(); i++) {
    if (fl_value_equal(map->items[i], key)) return map->values[i];
  }
  return nullptr;
}

FlValue* fl_value_lookup_string(FlValue* map, const gchar* key) {
  g_autoptr(FlValue) k = fl_value_new_string(key);
  return fl_value_lookup(map, k);
}

bool fl_value_get_bool(FlValue* value) {
  g_return_val_if_fail(value != nullptr && value->type == FL_VALUE_TYPE_BOOL, false);
  return value->b;
}

int64_t fl_value_get_int(FlValue* value) {
  g_return_val_if_fail(value != nullptr && value->type == FL_VALUE_TYPE_INT, 0);
  return value->i;
}

double fl_value_get_float(FlValue* value) {
  g_return_val_if_fail(value != nullptr && value->type == FL_VALUE_TYPE_FLOAT, 0);
  return value->f;
}

const gchar* fl_value_get_string(FlValue* value) {
  g_return_val_if_fail(value != nullptr && value->type == FL_VALUE_TYPE_STRING, nullptr);
  return value->s.c_str();
}

const uint8_t* fl_value_get_uint8_list(FlValue* value) {
  g_return_val_if_fail(value != nullptr && value->type == FL_VALUE_TYPE_UINT8_LIST, nullptr);
  return value->u8.data();
}

const int32_t* fl_value_get_int32_list(FlValue* value) {
  g_return_val_if_fail(value != nullptr && value->type == FL_VALUE_TYPE_INT32_LIST, nullptr);
  return value->i32.data();
}

const int64_t* fl_value_get_int64_list(FlValue* value) {
  g_return_val_if_fail(value != nullptr && value->type == FL_VALUE_TYPE_INT64_LIST, nullptr);
  return value->i64.data();
}

const float* fl_value_get_float32_list(FlValue* value) {
  g_return_val_if_fail(value != nullptr && value->type == FL_VALUE_TYPE_FLOAT32_LIST, nullptr);
  return value->f32.data();
}

const double* fl_value_get_float_list(FlValue* value) {
  g_return_val_if_fail(value != nullptr && value->type == FL_VALUE_TYPE_FLOAT_LIST, nullptr);
  return value->f64.data();
}

size_t fl_value_get_length(FlValue* value) {
  g_return_val_if_fail(value != nullptr, 0);
  switch (value->type) {
    case FL_VALUE_TYPE_STRING:
      return value->s.size();
    case FL_VALUE_TYPE_UINT8_LIST:
      return value->u8.size();
    case FL_VALUE_TYPE_INT32_LIST:
      return value->i32.size();
    case FL_VALUE_TYPE_INT64_LIST:
      return value->i64.size();
    case FL_VALUE_TYPE_FLOAT32_LIST:
      return value->f32.size();
    case FL_VALUE_TYPE_FLOAT_LIST:
      return value->f64.size();
    case FL_VALUE_TYPE_LIST:
    case FL_VALUE_TYPE_MAP:
      return value->items.size();
    default:
      return 0;
  }
}

// A StatusNotifierWatcher of the benchmarks' own, served by this process on a private session
// bus: it records when the first item registers (`registered_at`, CLOCK_MONOTONIC seconds, -1
// before) and quits `loop`, as it does once the watcher's name is owned (`name_owned`) or on a
// time-out. With the median the benchmarks report. Included by one source of each benchmark.
#pragma once

#include <gio/gio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static const char* xml =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg name='service' type='s' "
    "direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg name='service' type='s' "
    "direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg name='service' type='s'/></signal>"
    "<signal name='StatusNotifierHostRegistered'/>"
    "</interface></node>";

static GMainLoop* loop;
static char scratch[256];
static double registered_at = -1;
static int name_owned = 0;

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

static void on_call(GDBusConnection* c, const gchar* sender, const gchar* path, const gchar* iface,
                    const gchar* method, GVariant* params, GDBusMethodInvocation* inv, gpointer d) {
  (void)c;
  (void)sender;
  (void)path;
  (void)iface;
  (void)params;
  (void)d;
  if (strcmp(method, "RegisterStatusNotifierItem") == 0 && registered_at < 0) {
    registered_at = now();
    g_main_loop_quit(loop);
  }
  g_dbus_method_invocation_return_value(inv, NULL);
}
static GVariant* on_get(GDBusConnection* c, const gchar* s, const gchar* p, const gchar* i,
                        const gchar* prop, GError** e, gpointer d) {
  (void)c;
  (void)s;
  (void)p;
  (void)i;
  (void)e;
  (void)d;
  if (strcmp(prop, "RegisteredStatusNotifierItems") == 0) return g_variant_new_strv(NULL, 0);
  if (strcmp(prop, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  return g_variant_new_int32(0);
}
static const GDBusInterfaceVTable vtable = {on_call, on_get, NULL, {0}};
static void on_acquired(GDBusConnection* c, const gchar* n, gpointer d) {
  (void)c;
  (void)n;
  (void)d;
  name_owned = 1;
  g_main_loop_quit(loop);
}
static gboolean on_timeout(gpointer d) {
  (void)d;
  g_main_loop_quit(loop);
  return G_SOURCE_REMOVE;
}

static int cmp(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}
static double median(double* v, int n) {
  double* c = malloc(n * sizeof *c);
  memcpy(c, v, n * sizeof *c);
  qsort(c, n, sizeof *c, cmp);
  double m = n % 2 ? c[n / 2] : (c[n / 2 - 1] + c[n / 2]) / 2;
  free(c);
  return m;
}

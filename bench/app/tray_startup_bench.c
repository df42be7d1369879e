// Start-up of `velto-drive --minimized` to its StatusNotifierItem's registration with a watcher
// (this process owns org.kde.StatusNotifierWatcher on a private session bus), against a bare
// GTK 3 program's start to its first window mapped; rounds alternate their order, each program
// with fresh home and XDG folders (a first start without an account).
//   velto_tray_startup_bench [--rounds N] [--program PATH] [--benchmark_filter=REGEX]
// (--program: another build of the program, to set two builds side by side.)
// Without a session of its own it runs itself again inside scripts/with-test-session.sh
// --display (scratch folders, a private bus, Xvfb). A filter that does not match "TrayStartup"
// skips it, as scripts/bench.sh passes filters to every benchmark.
#include <gio/gio.h>
#include <glib/gstdio.h>
#include <regex.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "status_watcher.h"

// Fresh home and XDG folders for one child.
static char** fresh_env(int round) {
  static char base[512];
  snprintf(base, sizeof base, "%s/round-%d", scratch, round);
  const char* sub[] = {"home", "run", "config", "data", "cache", "state"};
  const char* var[] = {"HOME",          "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME",
                       "XDG_DATA_HOME", "XDG_CACHE_HOME",  "XDG_STATE_HOME"};
  char** env = g_get_environ();
  for (int i = 0; i < 6; ++i) {
    char* dir = g_strdup_printf("%s/%s", base, sub[i]);
    g_mkdir_with_parents(dir, 0700);
    env = g_environ_setenv(env, var[i], dir, TRUE);
    g_free(dir);
  }
  return env;
}

static void own_group(gpointer d) {
  (void)d;
  setpgid(0, 0);
}

static double program_round(const char* program, int round) {
  registered_at = -1;
  char* argv[] = {(char*)program, "--minimized", NULL};
  char** env = fresh_env(round);
  GPid pid;
  GError* err = NULL;
  const double t0 = now();
  if (!g_spawn_async(NULL, argv, env, G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL,
                     own_group, NULL, &pid, &err)) {
    fprintf(stderr, "spawn: %s\n", err->message);
    exit(1);
  }
  guint t = g_timeout_add_seconds(60, on_timeout, NULL);
  g_main_loop_run(loop);
  g_source_remove(t);
  kill(-pid, SIGKILL);
  waitpid(pid, NULL, 0);
  usleep(200000);
  g_strfreev(env);
  if (registered_at < 0) {
    fprintf(stderr, "no registration within 60 s\n");
    exit(1);
  }
  return registered_at - t0;
}

static double bare_round(const char* bare) {
  char* argv[] = {(char*)bare, NULL};
  GPid pid;
  int out;
  GError* err = NULL;
  const double t0 = now();
  if (!g_spawn_async_with_pipes(NULL, argv, NULL, G_SPAWN_DO_NOT_REAP_CHILD, NULL, NULL, &pid, NULL,
                                &out, NULL, &err)) {
    fprintf(stderr, "spawn: %s\n", err->message);
    exit(1);
  }
  char buf[64];
  ssize_t n = read(out, buf, sizeof buf);
  const double t1 = now();
  close(out);
  waitpid(pid, NULL, 0);
  if (n <= 0) {
    fprintf(stderr, "bare program reported nothing\n");
    exit(1);
  }
  return t1 - t0;
}

static int filter_skips(const char* filter) {
  regex_t re;
  if (regcomp(&re, filter, REG_EXTENDED | REG_NOSUB) != 0) return 0;
  const int skip = regexec(&re, "TrayStartup", 0, NULL, 0) != 0;
  regfree(&re);
  return skip;
}

int main(int argc, char** argv) {
  int rounds = 5;
  const char* program = VELTO_DRIVE_PROGRAM;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = atoi(argv[++i]);
      if (rounds < 1) rounds = 1;
    } else if (strcmp(argv[i], "--program") == 0 && i + 1 < argc) {
      program = argv[++i];
    } else if (strncmp(argv[i], "--benchmark_filter=", 19) == 0 && filter_skips(argv[i] + 19)) {
      return 0;
    }
  }
  if (getenv("VELTO_TRAY_STARTUP_BENCH_SESSION") == NULL) {
    setenv("VELTO_TRAY_STARTUP_BENCH_SESSION", "1", 1);
    char** args = calloc((size_t)argc + 6, sizeof *args);
    int n = 0;
    args[n++] = "bash";
    args[n++] = VELTO_TEST_SESSION_SCRIPT;
    args[n++] = "--keyring=none";
    args[n++] = "--display";
    args[n++] = "--";
    for (int i = 0; i < argc; ++i) args[n++] = argv[i];
    execvp("bash", args);
    perror("velto_tray_startup_bench: bash");
    return 1;
  }
  snprintf(scratch, sizeof scratch, "%s/velto-tray-startup-XXXXXX",
           getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp");
  if (mkdtemp(scratch) == NULL) {
    perror("mkdtemp");
    return 1;
  }
  const char* bare_program = VELTO_BARE_GTK_PROGRAM;
  loop = g_main_loop_new(NULL, FALSE);
  GError* err = NULL;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, NULL, &err);
  if (!bus) {
    fprintf(stderr, "bus: %s\n", err->message);
    return 1;
  }
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, NULL);
  g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable,
                                    NULL, NULL, &err);
  g_bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                               on_acquired, NULL, NULL, NULL);
  g_main_loop_run(loop);
  if (!name_owned) return 1;
  double *prog = calloc((size_t)rounds, sizeof(double)),
         *bare = calloc((size_t)rounds, sizeof(double));
  for (int r = 0; r < rounds; ++r) {
    if (r % 2 == 0) {
      prog[r] = program_round(program, r);
      bare[r] = bare_round(bare_program);
    } else {
      bare[r] = bare_round(bare_program);
      prog[r] = program_round(program, r);
    }
    printf("round %d: program to registration %.3f s, bare GTK to mapped %.3f s, %.2fx\n", r + 1,
           prog[r], bare[r], prog[r] / bare[r]);
    fflush(stdout);
  }
  const double mp = median(prog, rounds), mb = median(bare, rounds);
  printf("== TrayStartup: median of %d: program %.3f s, bare GTK %.3f s: %.2fx (aim <= 3x)\n",
         rounds, mp, mb, mp / mb);
  free(prog);
  free(bare);
  return 0;
}

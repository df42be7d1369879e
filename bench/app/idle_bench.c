// The program idle with its window hidden: `velto-drive --minimized` started without an account
// (fresh home and XDG folders), left to settle once its StatusNotifierItem registered with a
// watcher (this process owns org.kde.StatusNotifierWatcher on a private session bus), then its
// CPU time measured over a window of quiet, with its web view's processes (the program's process
// group) apart; beside it in the same run, in alternating order, a bare GTK 3 program that
// maps one window and stays, measured over the same window. CPU time is the scheduler's
// (/proc/PID/task/TID/schedstat, nanoseconds), summed over every thread of every process of
// the group; the wake-ups are the voluntary context switches of each thread, named by its
// comm, to show which threads wake.
//   velto_idle_bench [--rounds N] [--settle S] [--window S] [--program PATH]
//                    [--benchmark_filter=REGEX]
// Without a session of its own it runs itself again inside scripts/with-test-session.sh
// --display. A filter that does not match "IdleHidden" skips it.
#include <dirent.h>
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

static double minimum(double* v, int n) {
  double m = v[0];
  for (int i = 1; i < n; ++i) m = v[i] < m ? v[i] : m;
  return m;
}
static double maximum(double* v, int n) {
  double m = v[0];
  for (int i = 1; i < n; ++i) m = v[i] > m ? v[i] : m;
  return m;
}

// Fresh home and XDG folders for one child.
static char** fresh_env(const char* name, int round) {
  char base[512];
  snprintf(base, sizeof base, "%s/%s-%d", scratch, name, round);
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

// What the threads of one process group used so far.
#define MAX_THREADS 512
struct Thread {
  int tid;
  int main_process;  // a thread of the group's leader
  char comm[32];
  long long cpu_ns;
  long long wakeups;
};
struct Group {
  int count;
  struct Thread threads[MAX_THREADS];
};

static int process_group_of(int pid) {
  char path[64], text[512];
  snprintf(path, sizeof path, "/proc/%d/stat", pid);
  FILE* f = fopen(path, "r");
  if (!f) return -1;
  size_t n = fread(text, 1, sizeof text - 1, f);
  fclose(f);
  text[n] = 0;
  char* close = strrchr(text, ')');
  if (!close) return -1;
  char state;
  int ppid, pgrp;
  if (sscanf(close + 2, "%c %d %d", &state, &ppid, &pgrp) != 3) return -1;
  return pgrp;
}

static void read_thread(int pid, int tid, struct Thread* t) {
  char path[128], line[256];
  t->tid = tid;
  snprintf(path, sizeof path, "/proc/%d/task/%d/schedstat", pid, tid);
  FILE* f = fopen(path, "r");
  t->cpu_ns = 0;
  if (f) {
    if (fscanf(f, "%lld", &t->cpu_ns) != 1) t->cpu_ns = 0;
    fclose(f);
  }
  snprintf(path, sizeof path, "/proc/%d/task/%d/comm", pid, tid);
  f = fopen(path, "r");
  t->comm[0] = 0;
  if (f) {
    if (fgets(t->comm, sizeof t->comm, f)) t->comm[strcspn(t->comm, "\n")] = 0;
    fclose(f);
  }
  snprintf(path, sizeof path, "/proc/%d/task/%d/status", pid, tid);
  f = fopen(path, "r");
  t->wakeups = 0;
  if (f) {
    while (fgets(line, sizeof line, f)) {
      if (strncmp(line, "voluntary_ctxt_switches:", 24) == 0) t->wakeups = atoll(line + 24);
    }
    fclose(f);
  }
}

static void read_group(int leader, struct Group* g) {
  g->count = 0;
  DIR* proc = opendir("/proc");
  struct dirent* e;
  while (proc && (e = readdir(proc)) != NULL) {
    int pid = atoi(e->d_name);
    if (pid <= 0 || process_group_of(pid) != leader) continue;
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task", pid);
    DIR* tasks = opendir(path);
    struct dirent* t;
    while (tasks && (t = readdir(tasks)) != NULL) {
      int tid = atoi(t->d_name);
      if (tid <= 0 || g->count == MAX_THREADS) continue;
      struct Thread* th = &g->threads[g->count++];
      read_thread(pid, tid, th);
      th->main_process = pid == leader;
    }
    if (tasks) closedir(tasks);
  }
  if (proc) closedir(proc);
}

static const struct Thread* find(const struct Group* g, int tid) {
  for (int i = 0; i < g->count; ++i)
    if (g->threads[i].tid == tid) return &g->threads[i];
  return NULL;
}

struct Usage {
  double program;  // % of a core, the program's own process
  double web;      // % of a core, the rest of its group (the web view's processes)
};

// Wake-ups per second of the threads of the program's process, busiest first (printed).
static void print_wakeups(const struct Group* a, const struct Group* b, double seconds) {
  for (int i = 0; i < b->count; ++i) {
    const struct Thread* after = &b->threads[i];
    const struct Thread* before = find(a, after->tid);
    if (!before) continue;
    double w = (after->wakeups - before->wakeups) / seconds;
    double cpu = (after->cpu_ns - before->cpu_ns) / 1e9 / seconds * 100;
    if (w >= 0.2 || cpu >= 0.005)
      printf("    %-4s %-16s %6.1f wake-ups/s %7.4f %% of a core\n",
             after->main_process ? "prog" : "web", after->comm, w, cpu);
  }
}

static struct Usage usage(int leader, double window, int verbose) {
  static struct Group a, b;
  read_group(leader, &a);
  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  usleep((useconds_t)(window * 1e6));
  read_group(leader, &b);
  clock_gettime(CLOCK_MONOTONIC, &t1);
  const double seconds = (t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) / 1e9;
  long long own = 0, web = 0;
  for (int i = 0; i < b.count; ++i) {
    const struct Thread* before = find(&a, b.threads[i].tid);
    long long used = b.threads[i].cpu_ns - (before ? before->cpu_ns : 0);
    if (b.threads[i].main_process)
      own += used;
    else
      web += used;
  }
  if (verbose) print_wakeups(&a, &b, seconds);
  struct Usage u = {own / 1e9 / seconds * 100, web / 1e9 / seconds * 100};
  return u;
}

static void wait_seconds(double s) {
  guint t = g_timeout_add((guint)(s * 1000), on_timeout, NULL);
  g_main_loop_run(loop);
  (void)t;
}

static struct Usage program_round(const char* program, int round, double settle, double window,
                                  int verbose) {
  registered_at = -1;
  char* argv[] = {(char*)program, "--minimized", NULL};
  char** env = fresh_env("program", round);
  GPid pid;
  GError* err = NULL;
  if (!g_spawn_async(NULL, argv, env, G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL,
                     own_group, NULL, &pid, &err)) {
    fprintf(stderr, "spawn: %s\n", err->message);
    exit(1);
  }
  guint t = g_timeout_add_seconds(60, on_timeout, NULL);
  g_main_loop_run(loop);
  g_source_remove(t);
  if (registered_at < 0) {
    fprintf(stderr, "no registration within 60 s\n");
    kill(-pid, SIGKILL);
    exit(1);
  }
  wait_seconds(settle);
  struct Usage u = usage(pid, window, verbose);
  kill(-pid, SIGKILL);
  waitpid(pid, NULL, 0);
  g_strfreev(env);
  return u;
}

static struct Usage bare_round(const char* bare, int round, double settle, double window) {
  char* argv[] = {(char*)bare, "--stay", NULL};
  char** env = fresh_env("bare", round);
  GPid pid;
  int out;
  GError* err = NULL;
  if (!g_spawn_async_with_pipes(NULL, argv, env, G_SPAWN_DO_NOT_REAP_CHILD, own_group, NULL, &pid,
                                NULL, &out, NULL, &err)) {
    fprintf(stderr, "spawn: %s\n", err->message);
    exit(1);
  }
  char buf[64];
  if (read(out, buf, sizeof buf) <= 0) {
    fprintf(stderr, "bare program reported nothing\n");
    exit(1);
  }
  close(out);
  wait_seconds(settle);
  struct Usage u = usage(pid, window, 0);
  kill(-pid, SIGKILL);
  waitpid(pid, NULL, 0);
  g_strfreev(env);
  return u;
}

static int filter_skips(const char* filter) {
  regex_t re;
  if (regcomp(&re, filter, REG_EXTENDED | REG_NOSUB) != 0) return 0;
  const int skip = regexec(&re, "IdleHidden", 0, NULL, 0) != 0;
  regfree(&re);
  return skip;
}

int main(int argc, char** argv) {
  int rounds = 3;
  double settle = 10, window = 30;
  const char* program = VELTO_DRIVE_PROGRAM;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = atoi(argv[++i]);
      if (rounds < 1) rounds = 1;
    } else if (strcmp(argv[i], "--settle") == 0 && i + 1 < argc) {
      settle = atof(argv[++i]);
    } else if (strcmp(argv[i], "--window") == 0 && i + 1 < argc) {
      window = atof(argv[++i]);
    } else if (strcmp(argv[i], "--program") == 0 && i + 1 < argc) {
      program = argv[++i];
    } else if (strncmp(argv[i], "--benchmark_filter=", 19) == 0 && filter_skips(argv[i] + 19)) {
      return 0;
    }
  }
  if (getenv("VELTO_IDLE_BENCH_SESSION") == NULL) {
    setenv("VELTO_IDLE_BENCH_SESSION", "1", 1);
    char** args = calloc((size_t)argc + 6, sizeof *args);
    int n = 0;
    args[n++] = "bash";
    args[n++] = VELTO_TEST_SESSION_SCRIPT;
    args[n++] = "--keyring=none";
    args[n++] = "--display";
    args[n++] = "--";
    for (int i = 0; i < argc; ++i) args[n++] = argv[i];
    execvp("bash", args);
    perror("velto_idle_bench: bash");
    return 1;
  }
  snprintf(scratch, sizeof scratch, "%s/velto-idle-XXXXXX",
           getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp");
  if (mkdtemp(scratch) == NULL) {
    perror("mkdtemp");
    return 1;
  }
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
  double *own = calloc((size_t)rounds, sizeof(double)),
         *web = calloc((size_t)rounds, sizeof(double)),
         *all = calloc((size_t)rounds, sizeof(double)),
         *bare = calloc((size_t)rounds, sizeof(double));
  for (int r = 0; r < rounds; ++r) {
    struct Usage p, b;
    if (r % 2 == 0) {
      p = program_round(program, r, settle, window, 1);
      b = bare_round(VELTO_BARE_GTK_PROGRAM, r, settle, window);
    } else {
      b = bare_round(VELTO_BARE_GTK_PROGRAM, r, settle, window);
      p = program_round(program, r, settle, window, 1);
    }
    own[r] = p.program;
    web[r] = p.web;
    all[r] = p.program + p.web;
    bare[r] = b.program + b.web;
    printf("round %d: program %.4f %% of a core (its process %.4f, web view %.4f), bare GTK %.4f\n",
           r + 1, all[r], own[r], web[r], bare[r]);
    fflush(stdout);
  }
  printf(
      "== IdleHidden: median of %d over %.0f s: program %.4f %% of a core [%.4f..%.4f] "
      "(its process %.4f, web view %.4f), bare GTK window %.4f %% (aim <= 0.1 %%)\n",
      rounds, window, median(all, rounds), minimum(all, rounds), maximum(all, rounds),
      median(own, rounds), median(web, rounds), median(bare, rounds));
  return 0;
}

#!/usr/bin/env python3
"""Checks of a running local cluster (scripts/cluster up), through nginx.

    check.py DIR [phase...]     phases: api routing lag standby kill (default: all, in this order)

Every phase is bounded in time and fails with a message saying what it saw.
`kill` kills an instance with SIGKILL, so it runs last.
"""
import http.client
import json
import os
import re
import shlex
import signal
import subprocess
import sys
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


def load_env(d):
    env = {}
    with open(os.path.join(d, "cluster.env")) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#") and "=" in line:
                k, v = line.split("=", 1)
                env[k] = shlex.split(v)[0] if v else ""
    return env


class Client:
    """One keep-alive connection, as a front end holds it."""

    def __init__(self, port, timeout=10):
        self.port, self.timeout, self.conn = port, timeout, None

    def post(self, path, body, headers=None):
        """(status, parsed JSON or raw text); status 0 when the connection failed."""
        data = body if isinstance(body, str) else json.dumps(body)
        h = {"Content-Type": "application/json"}
        h.update(headers or {})
        try:
            if self.conn is None:
                self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=self.timeout)
            self.conn.request("POST", path, data, h)
            r = self.conn.getresponse()
            raw = r.read().decode()
            if r.getheader("Connection", "").lower() == "close":
                self.close()
        except (OSError, http.client.HTTPException) as e:
            self.close()
            return 0, str(e)
        try:
            return r.status, json.loads(raw)
        except ValueError:
            return r.status, raw

    def get(self, path):
        try:
            c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=self.timeout)
            c.request("GET", path)
            r = c.getresponse()
            text = r.read().decode()
            c.close()
            return r.status, text
        except (OSError, http.client.HTTPException) as e:
            return 0, str(e)

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None


def ok(status, answer):
    return status == 200 and isinstance(answer, dict) and answer.get("OK") is True


SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{([^}]*)\})?\s+(\S+)$')


def metrics(port):
    """{(name, frozenset(labels)): value} of one instance's /metrics."""
    status, text = Client(port, timeout=5).get("/metrics")
    check(status == 200, f"/metrics on port {port} answered {status}: {text[:200]}")
    out = {}
    for line in text.splitlines():
        m = SAMPLE.match(line)
        if not m or line.startswith("#"):
            continue
        labels = frozenset(re.findall(r'(\w+)="([^"]*)"', m.group(2) or ""))
        out[(m.group(1), labels)] = float(m.group(3))
    return out


def sample(ms, name, **labels):
    want = set(labels.items())
    return sum(v for (n, ls), v in ms.items() if n == name and want <= set(ls))


class Cluster:
    def __init__(self, d):
        self.dir = d
        self.env = load_env(d)
        self.nginx = int(self.env["KB_CLUSTER_NGINX_PORT"])
        self.admins = [int(self.env["KB_CLUSTER_KB1_ADMIN_PORT"]), int(self.env["KB_CLUSTER_KB2_ADMIN_PORT"])]

    def psql(self, sql, on="PRIMARY"):
        r = subprocess.run(["psql", self.env[f"KB_CLUSTER_{on}_DSN"], "-Atc", sql], capture_output=True, text=True,
                           timeout=30)
        check(r.returncode == 0, f"psql: {r.stderr}")
        return r.stdout

    def targets(self, name, **labels):
        """name's samples with labels, summed over the instances that answer."""
        total = 0.0
        for p in self.admins:
            try:
                total += sample(metrics(p), name, **labels)
            except Failure:
                pass
        return total

    def each(self, name, **labels):
        return [sample(metrics(p), name, **labels) for p in self.admins]

    def pg(self, action):
        args = [os.path.join(REPO, "scripts/pg"), action, os.path.join(self.dir, "standby")]
        if action == "start":
            args.append(self.env["KB_CLUSTER_STANDBY_PORT"])
        r = subprocess.run(args, capture_output=True, text=True, timeout=90)
        check(r.returncode == 0, f"scripts/pg {action} standby: {r.stderr}")


def wait_until(secs, what, fn):
    end = time.monotonic() + secs
    while True:
        v = fn()
        if v:
            return v
        if time.monotonic() > end:
            raise Failure(f"timed out after {secs}s waiting for {what}")
        time.sleep(0.2)


class Load:
    """Threads calling fn(client, thread, n) -> bool until stopped; records (time, ok)."""

    def __init__(self, port, threads, fn):
        self.stop_flag = threading.Event()
        self.events = []  # (monotonic time, ok, thread, n, detail)
        self.lock = threading.Lock()
        self.threads = [threading.Thread(target=self.run, args=(port, t, fn), daemon=True) for t in range(threads)]

    def run(self, port, t, fn):
        c = Client(port)
        n = 0
        while not self.stop_flag.is_set():
            good, detail = fn(c, t, n)
            with self.lock:
                self.events.append((time.monotonic(), good, t, n, detail))
            n += 1
        c.close()

    def __enter__(self):
        for th in self.threads:
            th.start()
        return self

    def __exit__(self, *exc):
        self.stop_flag.set()
        for th in self.threads:
            th.join(30)
        check(not any(th.is_alive() for th in self.threads), "a load thread did not stop within 30s")

    def failures(self, since=0.0):
        with self.lock:
            return [e for e in self.events if not e[1] and e[0] >= since]

    def count(self, since=0.0, good=True):
        with self.lock:
            return sum(1 for e in self.events if e[1] == good and e[0] >= since)


PRIMARY = {"X-Read-Primary": "1"}


def phase_api(cl):
    """Every call of the API through nginx, both instances serving."""
    c = Client(cl.nginx)
    before = [sample(metrics(p), "knowledgebase_http_requests_total") for p in cl.admins]
    title = f"cluster api {os.getpid()} {time.time()}"
    s, a = c.post("/api/articles/article", {"Title": title, "Content": "Plug the printer in.", "ProjectId": 1,
                                            "CreatorId": 7, "Status": "published"})
    check(ok(s, a), f"articles/article: {s} {a}")
    art = a["Data"]["Article"]
    aid = art["Id"]
    # Reads right after a write pin the primary: a standby may lag behind.
    s, a = c.post("/api/articles/article_by_id", {"articleId": aid}, PRIMARY)
    check(ok(s, a) and a["Data"]["Article"]["Title"] == title, f"article_by_id: {s} {a}")
    upd = dict(a["Data"]["Article"])
    upd["Content"] = {"Text": "Plug it in, then switch it on."}
    upd["EditorId"] = 7
    s, a = c.post("/api/articles/update_article", {"updatedArticle": upd})
    check(ok(s, a), f"update_article: {s} {a}")
    s, a = c.post("/api/articles/article_by_id", {"articleId": aid}, PRIMARY)
    check(ok(s, a) and a["Data"]["Article"]["Content"]["Text"] == "Plug it in, then switch it on.",
          f"article_by_id after update: {s} {a}")
    s, a = c.post("/api/articles/get_articles_tree", {"ProjectIds": [1], "UserId": 7}, PRIMARY)
    check(ok(s, a) and any(x["Id"] == aid for t in a["Data"]["ArticlesTree"] for x in t["Articles"]),
          f"get_articles_tree: {s} {a}")
    s, a = c.post("/api/articles/articles_by_project_ids", {"ProjectIds": [1], "UserId": 7}, PRIMARY)
    check(ok(s, a) and any(x["Id"] == aid for x in a["Data"]["Articles"]), f"articles_by_project_ids: {s} {a}")
    s, a = c.post("/api/articles/search", {"Query": "switched", "ProjectIds": [1], "UserId": 7}, PRIMARY)
    check(ok(s, a) and any(h["Id"] == aid for h in a["Data"]["Hits"]), f"search: {s} {a}")
    s, a = c.post("/api/articles/import", {"articles": [
        {"ProjectId": 2, "ArticleId": 0, "Title": title + " imported", "Text": "x", "CreatorId": 7}]})
    check(ok(s, a) and a["Data"]["ImportedCount"] == 1, f"import: {s} {a}")
    s, a = c.post("/api/quick-replies/create", {"ArticleId": aid, "Text": "Turn it off and on.", "CreatorId": 7})
    check(ok(s, a), f"quick-replies/create: {s} {a}")
    qr = a["Data"]["QuickReply"]
    qr_update = {"Id": qr["Id"], "ArticleId": aid, "Text": "Restart it.", "CreatorId": 7}
    s, a = c.post("/api/quick-replies/update", {"updatedQuickReply": qr_update})
    check(ok(s, a), f"quick-replies/update: {s} {a}")
    s, a = c.post("/api/quick-replies/list_by_article_id", {"articleId": aid}, PRIMARY)
    check(ok(s, a) and [q["Text"] for q in a["Data"]["QuickReplies"]] == ["Restart it."],
          f"list_by_article_id: {s} {a}")
    s, a = c.post("/api/quick-replies/delete", {"quickReplyId": qr["Id"]})
    check(ok(s, a), f"quick-replies/delete: {s} {a}")
    s, a = c.post("/api/articles/delete_atricles", [aid])
    check(ok(s, a), f"delete_atricles: {s} {a}")
    s, a = c.post("/api/articles/article_by_id", {"articleId": aid}, PRIMARY)
    check(ok(s, a) and a["Data"]["Article"]["Title"] == title, f"a flagged article still reads: {s} {a}")
    check(cl.psql(f"SELECT is_deleted FROM articles WHERE id = {aid}").strip() == "t", "delete_atricles stored nothing")
    # Errors come back as the daemon writes them, not as nginx pages.
    s, a = c.post("/api/articles/article", {"Title": ""})
    check(s == 500 and isinstance(a, dict) and a["Error"]["Code"] == "invalid", f"invalid article: {s} {a}")
    s, a = c.post("/api/articles/article_by_id", {"articleId": 999999999}, PRIMARY)
    check(s == 500 and a == "Internal server error\n", f"missing article: {s} {a!r}")
    # Round robin: both instances served some of these calls.
    for _ in range(10):
        c.post("/api/articles/article_by_id", {"articleId": aid})
    after = [sample(metrics(p), "knowledgebase_http_requests_total") for p in cl.admins]
    check(all(b > a for a, b in zip(before, after)), f"requests per instance before {before}, after {after}")
    c.close()
    return f"12 calls answered through nginx; requests per instance +{[int(b - a) for a, b in zip(before, after)]}"


TX = "knowledgebase_db_target_transactions_total"
UP = "knowledgebase_db_target_up"


def seed_article(c):
    s, a = c.post("/api/articles/article", {"Title": f"routing {time.time()}", "Content": "x", "ProjectId": 1,
                                            "CreatorId": 7, "Status": "published"})
    check(ok(s, a), f"create: {s} {a}")
    return a["Data"]["Article"]["Id"]


def phase_routing(cl):
    """Reads on the standby, writes and pinned reads on the primary."""
    c = Client(cl.nginx)
    aid = seed_article(c)
    wait_until(10, "both instances to see the standby usable", lambda: cl.each(UP, target="standby1") == [1, 1])
    # Within the lag bound the standby has the new row.
    wait_until(5, "the new article on the standby", lambda: ok(*c.post("/api/articles/article_by_id", {"articleId": aid})))

    def counts():
        return {k: cl.targets(TX, target=t, kind=kind) for k, (t, kind) in
                {"sr": ("standby1", "read"), "sw": ("standby1", "write"), "pr": ("primary", "read"),
                 "pw": ("primary", "write")}.items()}

    b = counts()
    reads = 200
    for _ in range(reads):
        s, a = c.post("/api/articles/article_by_id", {"articleId": aid})
        check(ok(s, a), f"read: {s} {a}")
    m = counts()
    check(m["sr"] - b["sr"] >= reads, f"standby reads grew by {m['sr'] - b['sr']} for {reads} reads")
    check(m["pr"] - b["pr"] < reads / 10, f"primary reads grew by {m['pr'] - b['pr']} for {reads} standby reads")
    writes = 50
    for _ in range(writes):
        seed_article(c)
    w = counts()
    check(w["pw"] - m["pw"] >= writes, f"primary writes grew by {w['pw'] - m['pw']} for {writes} writes")
    check(w["sw"] == 0, f"{w['sw']} write transactions on the standby")
    pinned = 50
    for _ in range(pinned):
        s, a = c.post("/api/articles/article_by_id", {"articleId": aid}, PRIMARY)
        check(ok(s, a), f"pinned read: {s} {a}")
    p = counts()
    check(p["pr"] - w["pr"] >= pinned, f"primary reads grew by {p['pr'] - w['pr']} for {pinned} pinned reads")
    check(p["sr"] - w["sr"] < pinned / 10, f"standby reads grew by {p['sr'] - w['sr']} for {pinned} pinned reads")
    # A read after a write sees it when pinned, whatever the lag.
    for _ in range(20):
        new = seed_article(c)
        s, a = c.post("/api/articles/article_by_id", {"articleId": new}, PRIMARY)
        check(ok(s, a), f"pinned read right after its write: {s} {a}")
    c.close()
    return (f"{reads} reads: standby +{int(m['sr'] - b['sr'])}, primary +{int(m['pr'] - b['pr'])}; "
            f"{writes} writes: primary +{int(w['pw'] - m['pw'])}; {pinned} pinned reads: primary +{int(p['pr'] - w['pr'])}")


def phase_lag(cl):
    """A standby that stops replaying: write calls never read from it; past the lag bound reads skip it."""
    c = Client(cl.nginx)
    wait_until(10, "both instances to see the standby usable", lambda: cl.each(UP, target="standby1") == [1, 1])
    cl.psql("SELECT pg_wal_replay_pause()", on="STANDBY")
    try:
        # The standby may still count as fresh here, yet it lacks what these
        # calls just wrote: the reads a write call makes must go to the primary.
        aid = seed_article(c)
        s, a = c.post("/api/articles/update_article", {"updatedArticle": {
            "Id": aid, "Title": "lag updated", "Content": {"Text": "x"}, "ProjectId": 1, "EditorId": 7}})
        check(ok(s, a), f"update right after the create, standby paused: {s} {a}")
        s, a = c.post("/api/articles/article", {"Title": "lag child", "Content": "x", "ProjectId": 1, "ParentId": aid})
        check(ok(s, a), f"create under an article just created, standby paused: {s} {a}")
        s, a = c.post("/api/quick-replies/create", {"ArticleId": aid, "Text": "first", "CreatorId": 7})
        check(ok(s, a), f"quick reply on an article just created: {s} {a}")
        qid = a["Data"]["QuickReply"]["Id"]
        s, a = c.post("/api/quick-replies/update", {"updatedQuickReply": {"Id": qid, "ArticleId": aid, "Text": "second",
                                                                            "CreatorId": 7}})
        check(ok(s, a), f"quick reply update right after its create, standby paused: {s} {a}")
        s, a = c.post("/api/articles/article_by_id", {"articleId": aid}, PRIMARY)
        check(ok(s, a) and a["Data"]["Article"]["Title"] == "lag updated", f"pinned read: {s} {a}")
        # Past replica_max_lag (1s) the standby is skipped and reads see the newest rows.
        wait_until(15, "both instances to skip the lagging standby", lambda: cl.each(UP, target="standby1") == [0, 0])
        sr = cl.targets(TX, target="standby1", kind="read")
        for _ in range(20):
            s, a = c.post("/api/articles/article_by_id", {"articleId": aid})
            check(ok(s, a) and a["Data"]["Article"]["Title"] == "lag updated", f"read with the standby skipped: {s} {a}")
        grew = cl.targets(TX, target="standby1", kind="read") - sr
        check(grew == 0, f"{grew} reads went to the lagging standby")
    finally:
        cl.psql("SELECT pg_wal_replay_resume()", on="STANDBY")
    wait_until(30, "both instances to use the caught-up standby again",
               lambda: cl.each(UP, target="standby1") == [1, 1])
    c.close()
    return "write calls read the primary; the lagging standby was skipped, then used again"


def phase_standby(cl):
    """Reads go on without a failure while the standby stops and starts again."""
    c = Client(cl.nginx)
    aid = seed_article(c)
    wait_until(5, "the new article on the standby", lambda: ok(*c.post("/api/articles/article_by_id", {"articleId": aid})))
    wait_until(10, "both instances to see the standby usable", lambda: cl.each(UP, target="standby1") == [1, 1])

    def read(client, t, n):
        s, a = client.post("/api/articles/article_by_id", {"articleId": aid})
        return ok(s, a), (s, a if not ok(s, a) else "")

    with Load(cl.nginx, 4, read) as load:
        time.sleep(1)
        check(load.count() > 0, "no read answered before the standby stopped")
        cl.pg("stop")
        stopped = time.monotonic()
        wait_until(15, "both instances to mark the standby down", lambda: cl.each(UP, target="standby1") == [0, 0])
        pr = cl.targets(TX, target="primary", kind="read")
        sr = cl.targets(TX, target="standby1", kind="read")
        time.sleep(2)
        pr_down = cl.targets(TX, target="primary", kind="read") - pr
        sr_down = cl.targets(TX, target="standby1", kind="read") - sr
        check(pr_down > 0, "no read reached the primary while the standby was down")
        check(sr_down == 0, f"{sr_down} reads counted on the standby while it was down")
        down_reads = load.count(since=stopped)
        cl.pg("start")
        started = time.monotonic()
        wait_until(30, "both instances to use the standby again", lambda: cl.each(UP, target="standby1") == [1, 1])
        sr = cl.targets(TX, target="standby1", kind="read")
        wait_until(10, "reads back on the standby", lambda: cl.targets(TX, target="standby1", kind="read") > sr + 20)
        back = time.monotonic() - started
    fails = load.failures()
    check(not fails, f"{len(fails)} reads failed around the standby stop/start, first: {fails[0][4] if fails else ''}")
    c.close()
    return (f"{load.count()} reads, 0 failed; {down_reads} answered with the standby down "
            f"(primary +{int(pr_down)} in 2s); back on the standby {back:.1f}s after its start")


def phase_kill(cl):
    """kill -9 of one instance under reads and writes: reads go on, no acknowledged write is lost or doubled."""
    prefix = f"kill-{os.getpid()}-{int(time.time())}"
    c = Client(cl.nginx)
    aid = seed_article(c)
    wait_until(5, "the new article on the standby", lambda: ok(*c.post("/api/articles/article_by_id", {"articleId": aid})))
    c.close()
    acked = {}  # title -> id
    lock = threading.Lock()

    def write(client, t, n):
        title = f"{prefix}-{t}-{n}"
        s, a = client.post("/api/articles/article", {"Title": title, "Content": "x", "ProjectId": 3, "CreatorId": 9})
        if ok(s, a):
            with lock:
                acked[title] = a["Data"]["Article"]["Id"]
            return True, ""
        return False, (title, s, a)

    def read(client, t, n):
        s, a = client.post("/api/articles/article_by_id", {"articleId": aid})
        return ok(s, a), (s, a if not ok(s, a) else "")

    with open(os.path.join(cl.dir, "kb2", "pid")) as f:
        victim = int(f.read().strip())
    with Load(cl.nginx, 3, write) as writes, Load(cl.nginx, 3, read) as reads:
        time.sleep(2)
        check(writes.count() > 0 and reads.count() > 0, "no load answered before the kill")
        os.kill(victim, signal.SIGKILL)
        killed = time.monotonic()
        time.sleep(4)
    settle = killed + 2
    rf, wf = reads.failures(), writes.failures()
    check(not reads.failures(since=settle), f"reads failed 2s after the kill: {reads.failures(since=settle)[:3]}")
    check(not writes.failures(since=settle), f"writes failed 2s after the kill: {writes.failures(since=settle)[:3]}")
    check(reads.count(since=settle) > 0 and writes.count(since=settle) > 0, "nothing answered after the kill")
    # nginx sends a read whose instance died to the other one: none fails.
    # Only writes in flight on the killed instance may fail: a few per thread.
    check(not rf, f"{len(rf)} reads failed around the kill: {rf[:3]}")
    check(len(wf) <= 6, f"{len(wf)} writes failed around the kill")
    rows = {}
    for line in cl.psql(f"SELECT title, id FROM articles WHERE title LIKE '{prefix}-%' ORDER BY id").splitlines():
        title, i = line.split("|")
        rows.setdefault(title, []).append(int(i))
    doubled = {t: ids for t, ids in rows.items() if len(ids) > 1}
    check(not doubled, f"writes stored twice: {list(doubled.items())[:5]}")
    lost = [t for t in acked if t not in rows]
    check(not lost, f"{len(lost)} acknowledged writes are not stored: {lost[:5]}")
    wrong = [t for t, i in acked.items() if rows[t] != [i]]
    check(not wrong, f"acknowledged ids differ from the stored ones: {wrong[:5]}")
    unacked_stored = len([t for t in rows if t not in acked])
    return (f"{len(acked)} writes acknowledged, all stored once; {len(wf)} failed around the kill "
            f"({unacked_stored} of them stored, none twice); {reads.count()} reads, none failed")


PHASES = {"api": phase_api, "routing": phase_routing, "lag": phase_lag, "standby": phase_standby, "kill": phase_kill}


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    cl = Cluster(sys.argv[1])
    names = sys.argv[2:] or list(PHASES)
    failed = 0
    for name in names:
        start = time.monotonic()
        try:
            detail = PHASES[name](cl)
            print(f"PASS {name} ({time.monotonic() - start:.1f}s): {detail}", flush=True)
        except Failure as e:
            failed += 1
            print(f"FAIL {name} ({time.monotonic() - start:.1f}s): {e}", flush=True)
            if name == "kill":
                break
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

"""Loopback job server for generated-artifact providers. Standard library only.

Jobs are described by the request's "input":
  "artifacts"     number of artifacts the job produces (default 1)
  "polls"         long-running: polls answered "running" before the job succeeds (default 2)
  "never_finish"  long-running: the job stays "running" for ever
  "fail"          the job fails with error code "generation_failed"
  "events"        streamed: progress events before the artifacts (default 3)
  "delay_ms"      one-shot and streamed: pause before the answer and between events
  "hang"          streamed: after the first event nothing more is sent until the client leaves

Endpoints:
  POST /jobs               {"operation", "input", "mode", "idempotency_key"}; mode "one_shot"
                           answers the finished operation, "long_running" answers 202 with a queued
                           one. The same non-empty idempotency key gives the same job.
  GET  /jobs/<id>          one poll: the operation as it now stands
  POST /jobs/<id>/cancel   the job ends "cancelled"
  POST /jobs/stream        server-sent events "progress", "artifact", "state", then "done" with
                           the operation
  GET  /_jobs              every job with its polls and whether it was cancelled (for the tests)

Run as a program, it binds 127.0.0.1 on an ephemeral port (or --port), prints
"JOB_SERVER_PORT=<port>" and serves until SIGTERM, SIGINT or stdin closes
(--stdin-watch).
"""

import json
import os
import sys
import time

from peer_process import JsonHandler, PeerHTTPServer, PeerProcess, ServerThread, serve_until_told

_HANG_LIMIT_S = 30.0


class _Job:
    def __init__(self, job_id, operation, spec):
        self.id = job_id
        self.operation = operation
        self.spec = spec if isinstance(spec, dict) else {}
        self.status = "queued"
        self.polls = 0
        self.cancelled = False

    def artifacts(self, base_url):
        count = int(self.spec.get("artifacts", 1))
        return [{"identity": "%s-%d" % (self.id, i),
                 "uri": "%s/blobs/%s/%d" % (base_url, self.id, i),
                 "media_type": "image/png",
                 "size_bytes": 1000 + i,
                 "metadata": {"index": i, "operation": self.operation}} for i in range(count)]

    def finish(self, base_url):
        if self.spec.get("fail"):
            self.status = "failed"
        else:
            self.status = "succeeded"
        return self.record(base_url)

    def record(self, base_url):
        out = {"id": self.id, "status": self.status, "artifacts": [], "output": {},
               "error_code": "", "error_message": ""}
        if self.status == "succeeded":
            out["artifacts"] = self.artifacts(base_url)
            out["output"] = {"operation": self.operation, "polls": self.polls}
        elif self.status == "failed":
            out["error_code"] = "generation_failed"
            out["error_message"] = "the generator refused the job"
        return out


class _Server(PeerHTTPServer):
    def __init__(self, address):
        super().__init__(address, _Handler)
        self.jobs = {}
        self.by_key = {}
        self.next_id = 1

    @property
    def base_url(self):
        return "http://127.0.0.1:%d" % self.server_address[1]

    def new_job(self, operation, spec, key):
        with self.lock:
            if key and key in self.by_key:
                return self.jobs[self.by_key[key]], False
            job = _Job("job%04d" % self.next_id, operation, spec)
            self.next_id += 1
            self.jobs[job.id] = job
            if key:
                self.by_key[key] = job.id
            return job, True


class _Handler(JsonHandler):
    def _body(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length > 1 << 20:
            raise ValueError("body too large")
        raw = self.rfile.read(length) if length else b"{}"
        value = json.loads(raw or b"{}")
        if not isinstance(value, dict):
            raise ValueError("body is not an object")
        return value

    def _pause(self, spec):
        delay = float(spec.get("delay_ms", 0)) / 1000.0
        if delay > 0:
            time.sleep(min(delay, _HANG_LIMIT_S))

    def do_GET(self):
        server = self.server
        parts = self.path.strip("/").split("/")
        if parts == ["_jobs"]:
            with server.lock:
                jobs = {j.id: {"status": j.status, "polls": j.polls, "cancelled": j.cancelled,
                               "operation": j.operation} for j in server.jobs.values()}
            return self._send(200, jobs)
        if len(parts) == 2 and parts[0] == "jobs":
            with server.lock:
                job = server.jobs.get(parts[1])
                if job is None:
                    return self._send(404, {"error": "no such job"})
                if job.status in ("queued", "running"):
                    job.polls += 1
                    job.status = "running"
                    if not job.spec.get("never_finish") and job.polls > int(job.spec.get("polls", 2)):
                        job.finish(server.base_url)
                return self._send(200, job.record(server.base_url))
        self._send(404, {"error": "not found"})

    def do_POST(self):
        server = self.server
        parts = self.path.strip("/").split("/")
        try:
            body = self._body()
        except ValueError as e:
            return self._send(400, {"error": str(e)})
        if parts == ["jobs"]:
            mode = body.get("mode")
            spec = body.get("input", {})
            job, fresh = server.new_job(str(body.get("operation", "")), spec,
                                        str(body.get("idempotency_key", "")))
            if mode == "one_shot":
                if fresh:
                    self._pause(job.spec)
                with server.lock:
                    if job.status in ("queued", "running"):
                        job.finish(server.base_url)
                    return self._send(200, job.record(server.base_url))
            if mode == "long_running":
                with server.lock:
                    return self._send(202, job.record(server.base_url))
            return self._send(400, {"error": "unknown mode"})
        if parts == ["jobs", "stream"]:
            job, _ = server.new_job(str(body.get("operation", "")), body.get("input", {}), "")
            return self._stream(job)
        if len(parts) == 3 and parts[0] == "jobs" and parts[2] == "cancel":
            with server.lock:
                job = server.jobs.get(parts[1])
                if job is None:
                    return self._send(404, {"error": "no such job"})
                job.cancelled = True
                if job.status in ("queued", "running"):
                    job.status = "cancelled"
                return self._send(200, job.record(server.base_url))
        self._send(404, {"error": "not found"})

    def _stream(self, job):
        server = self.server
        self._start_event_stream()
        sequence = 0

        def event(kind, data):
            nonlocal sequence
            sequence += 1
            data = dict(data, sequence=sequence, operation_id=job.id)
            self.wfile.write(("event: %s\ndata: %s\n\n" % (kind, json.dumps(data))).encode())
            self.wfile.flush()

        try:
            with server.lock:
                job.status = "running"
            event("state", {"status": "running"})
            if job.spec.get("hang"):
                deadline = time.monotonic() + _HANG_LIMIT_S
                while time.monotonic() < deadline and not server.stopping.is_set():
                    time.sleep(0.05)
                    # A heartbeat comment: writing fails once the client has gone.
                    self.wfile.write(b": wait\n\n")
                    self.wfile.flush()
                return
            steps = int(job.spec.get("events", 3))
            for i in range(steps):
                self._pause(job.spec)
                event("progress", {"percent": int(100 * (i + 1) / max(steps, 1))})
            with server.lock:
                record = job.finish(server.base_url)
            for artifact in record["artifacts"]:
                event("artifact", {"artifact": artifact})
            event("done", {"operation": record})
        except (BrokenPipeError, ConnectionResetError):
            with server.lock:
                if job.status == "running":
                    job.status = "cancelled"
                    job.cancelled = True


class JobServer(ServerThread):
    """The server on a thread of this process."""

    def __init__(self, host="127.0.0.1", port=0):
        super().__init__(_Server((host, port)))


class JobServerProcess(PeerProcess):
    """The server in a child process: it keeps answering even while the test's
    interpreter is blocked."""

    peer_script = os.path.abspath(__file__)
    port_marker = "JOB_SERVER_PORT"

    def jobs(self):
        return self.get_json("/_jobs")


def main(argv=None):
    return serve_until_told(lambda port: JobServer(port=port), "JOB_SERVER_PORT", "Loopback job server for artifact providers.", argv)


if __name__ == "__main__":
    sys.exit(main())

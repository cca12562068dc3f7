# A stand-in Ostrel Server for the node's tests: answers its health check with 200 and a
# valid body, or 503 while the file "fail" exists in the folder given first. Every start
# appends its pid to "starts" there. Options: "ignore-term"; "exit-after=<seconds>".
import http.server, json, os, signal, sys, threading
d = sys.argv[1]
opts = sys.argv[2:]
if "ignore-term" in opts:
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
for o in opts:
    if o.startswith("exit-after="):
        threading.Timer(float(o.split("=")[1]), lambda: os._exit(0)).start()
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = json.dumps({"status": "ok", "instance_id": str(os.getpid()), "worker_count": 1,
                           "busy_workers": 0, "target": {}, "versions": {}}).encode()
        self.send_response(503 if os.path.exists(os.path.join(d, "fail")) else 200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
http.server.HTTPServer.allow_reuse_address = True
server = http.server.HTTPServer((os.environ["OSTREL_SERVER_HOST"],
                                 int(os.environ["OSTREL_SERVER_PORT"])), Handler)
with open(os.path.join(d, "starts"), "a") as f:
    f.write("%d\n" % os.getpid())
server.serve_forever()

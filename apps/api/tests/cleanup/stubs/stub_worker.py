#!/usr/bin/python3
# A text worker that speaks the protocol but misbehaves as the file `mode` beside it says:
#   loading  answers 503 to every request, for ever
#   length   lists the alias, then answers a completion cut short (finish_reason "length")
#   silent   lists the alias, then never answers a completion
#   broken   lists the alias, then breaks a completion off after its status and a piece of its body
#   hangup   lists the alias, then closes the connection of a completion without answering
import http.server, os, sys, time

args = sys.argv[1:]
def arg(name):
    return args[args.index(name) + 1]

here = os.path.dirname(os.path.abspath(sys.argv[0]))
mode = open(os.path.join(here, "mode")).read().strip()
port = int(arg("--port"))
alias = arg("--alias")
key = open(arg("--api-key-file")).read()
sys.stderr.write("load_tensors: offloaded 0/1 layers to GPU\n")
sys.stderr.flush()

class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass
    def answer(self, status, body):
        data = body.encode()
        self.send_response(status)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def do_GET(self):
        if self.headers.get("authorization") != "Bearer " + key:
            return self.answer(401, "{}")
        if mode == "loading":
            return self.answer(503, '{"error":{"code":503,"message":"Loading model"}}')
        self.answer(200, '{"data":[{"id":"%s"}]}' % alias)
    def do_POST(self):
        length = int(self.headers.get("content-length", "0"))
        self.rfile.read(length)
        if mode == "silent":
            time.sleep(3600)
        if mode == "broken":
            self.send_response(200)
            self.send_header("content-type", "application/json")
            self.send_header("content-length", "4096")
            self.end_headers()
            self.wfile.write(b'{"choices":[{"finish_reason":')
            self.wfile.flush()
            self.close_connection = True
            return
        if mode == "hangup":
            self.close_connection = True
            return
        self.answer(200, '{"choices":[{"finish_reason":"length","message":{"content":"{\\"spans\\":[]}"}}]}')

http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler).serve_forever()

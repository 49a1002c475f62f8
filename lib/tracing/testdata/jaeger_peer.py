#!/usr/bin/python3
"""A stand-in Jaeger agent or collector for the tests, decoding with Apache Thrift's own
Python protocols and code generated from agent.thrift / jaeger.thrift.

  jaeger_peer.py udp GEN_DIR          receives one datagram, decodes Agent.emitBatch (compact)
  jaeger_peer.py http GEN_DIR STATUS  receives one POST, decodes a Batch (binary), answers STATUS

Prints "port N" once listening on 127.0.0.1, then one JSON line with what it decoded.
"""
import base64
import http.server
import json
import socket
import sys

sys.path.insert(0, sys.argv[2])

from thrift.protocol import TBinaryProtocol, TCompactProtocol  # noqa: E402
from thrift.transport import TTransport  # noqa: E402

from agent import Agent  # noqa: E402
from jaeger import ttypes  # noqa: E402

TIMEOUT = 60


def tag_json(tag):
    value = {
        ttypes.TagType.STRING: tag.vStr,
        ttypes.TagType.DOUBLE: tag.vDouble,
        ttypes.TagType.BOOL: tag.vBool,
        ttypes.TagType.LONG: tag.vLong,
        ttypes.TagType.BINARY: tag.vBinary.hex() if tag.vBinary is not None else None,
    }[tag.vType]
    if isinstance(value, bytes):
        value = value.decode("utf-8")
    return {"key": tag.key, "vType": ttypes.TagType._VALUES_TO_NAMES[tag.vType], "value": value}


def tags_json(tags):
    return None if tags is None else [tag_json(t) for t in tags]


def batch_json(batch):
    batch.validate()
    out = {
        "process": {
            "serviceName": batch.process.serviceName,
            "tags": tags_json(batch.process.tags),
        },
        "spans": [],
        "seqNo": batch.seqNo,
        "stats": None,
    }
    if batch.stats is not None:
        out["stats"] = {
            "fullQueueDroppedSpans": batch.stats.fullQueueDroppedSpans,
            "tooLargeDroppedSpans": batch.stats.tooLargeDroppedSpans,
            "failedToEmitSpans": batch.stats.failedToEmitSpans,
        }
    for span in batch.spans:
        span.validate()
        out["spans"].append({
            "traceIdLow": span.traceIdLow,
            "traceIdHigh": span.traceIdHigh,
            "spanId": span.spanId,
            "parentSpanId": span.parentSpanId,
            "operationName": span.operationName,
            "flags": span.flags,
            "startTime": span.startTime,
            "duration": span.duration,
            "tags": tags_json(span.tags),
            "logs": None if span.logs is None else [
                {"timestamp": log.timestamp, "fields": tags_json(log.fields)} for log in span.logs
            ],
        })
    return out


def remaining(transport):
    return len(transport.getvalue()) - transport._buffer.tell()


def decode_udp(data):
    transport = TTransport.TMemoryBuffer(data)
    protocol = TCompactProtocol.TCompactProtocol(transport)
    name, mtype, seqid = protocol.readMessageBegin()
    args = Agent.emitBatch_args()
    args.read(protocol)
    protocol.readMessageEnd()
    return {
        "size": len(data),
        "message": {"name": name, "type": mtype, "seqid": seqid},
        "batch": batch_json(args.batch),
        "trailing": remaining(transport),
    }


def decode_binary_batch(data):
    transport = TTransport.TMemoryBuffer(data)
    protocol = TBinaryProtocol.TBinaryProtocol(transport)
    batch = ttypes.Batch()
    batch.read(protocol)
    return {"batch": batch_json(batch), "trailing": remaining(transport)}


def announce(port):
    print(f"port {port}", flush=True)


def run_udp():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    sock.settimeout(TIMEOUT)
    announce(sock.getsockname()[1])
    data, _ = sock.recvfrom(70000)
    print(json.dumps(decode_udp(data)), flush=True)


def run_http(status):
    result = {}

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length)
            try:
                result.update(decode_binary_batch(body))
            except Exception as e:  # reported through the exit status
                result["error"] = repr(e)
            auth = self.headers.get("Authorization")
            if auth is not None and auth.startswith("Basic "):
                auth = "Basic " + base64.b64decode(auth[6:]).decode("utf-8")
            result["http"] = {
                "method": "POST",
                "path": self.path,
                "contentType": self.headers.get("Content-Type"),
                "authorization": auth,
            }
            self.send_response(status)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def log_message(self, *args):
            pass

    server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    server.timeout = TIMEOUT
    announce(server.server_address[1])
    server.handle_request()
    server.server_close()
    if "error" in result:
        sys.exit("cannot decode the batch: " + result["error"])
    print(json.dumps(result), flush=True)


def main():
    if sys.argv[1] == "udp":
        run_udp()
    else:
        run_http(int(sys.argv[3]))


if __name__ == "__main__":
    main()

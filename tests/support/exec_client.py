"""A ContainerExec client in a second language (Python grpcio) over mutual TLS.

Usage: exec_client.py <generated modules dir> <port> <tls dir> <container id> <command>...

Sends the first message and keeps its sending side open until the call ends; prints one JSON
line: the output, the error, the exit codes in order, and the call's status code and text.
"""
import json
import queue
import sys


def main():
    gen_dir, port, tls_dir, container_id = sys.argv[1:5]
    command = sys.argv[5:]
    sys.path.insert(0, gen_dir)
    import grpc
    import vuzuvivoz_pb2

    def read(name):
        with open(f"{tls_dir}/{name}", "rb") as f:
            return f.read()

    credentials = grpc.ssl_channel_credentials(
        root_certificates=read("ca-cert.pem"),
        private_key=read("server-key.pem"),
        certificate_chain=read("server-cert.pem"))
    channel = grpc.secure_channel(f"127.0.0.1:{port}", credentials,
                                  options=[("grpc.ssl_target_name_override", "localhost")])
    call = channel.stream_stream(
        "/orbweave.api.v1.VuzuvivozService/ContainerExec",
        request_serializer=vuzuvivoz_pb2.ContainerExecRequest.SerializeToString,
        response_deserializer=vuzuvivoz_pb2.ContainerExecResponse.FromString)

    # The requests: the first message, then nothing until the call is over (the queue is
    # never closed before that, so the sending side stays open).
    sending = queue.Queue()
    sending.put(vuzuvivoz_pb2.ContainerExecRequest(
        id=container_id, command=command[0], arguments=command[1:]))

    def requests():
        while True:
            item = sending.get()
            if item is None:
                return
            yield item

    responses = call(requests(), timeout=60)
    out, err, codes = b"", b"", []
    status, details = "OK", ""
    try:
        for reply in responses:
            kind = reply.WhichOneof("stream")
            if kind == "output":
                out += reply.output
            elif kind == "error":
                err += reply.error
            elif kind == "exit_code":
                codes.append(reply.exit_code)
    except grpc.RpcError as e:
        status, details = e.code().name, e.details()
    else:
        status = responses.code().name
        details = responses.details() or ""
    sending.put(None)
    print(json.dumps({"out": out.decode(), "err": err.decode(), "exit_codes": codes,
                      "status": status, "details": details}))
    channel.close()


main()

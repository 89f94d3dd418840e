#!/usr/bin/python3
"""An integrator's gRPC client (Debian's python3-grpcio) for the tests.

    grpc_client.py PORT SCENARIO [TOKEN]

Prints one JSON object: for every call its reply (field names as in the
protocol file) or {"code": N, "details": "..."}. The message modules come
from protoc --python_out over the same protocol files (BROVAND_GRPC_PYTHON);
stubs are written by hand since no reflection client is packaged.
"""
import json
import os
import sys

sys.path.insert(0, os.environ["BROVAND_GRPC_PYTHON"])

import grpc  # noqa: E402
from google.protobuf import descriptor_pb2  # noqa: E402
from google.protobuf.json_format import MessageToDict  # noqa: E402

import brova_v1_pb2 as pb  # noqa: E402
import reflection_v1_pb2 as rpb  # noqa: E402

PORT = sys.argv[1]
SCENARIO = sys.argv[2]
TOKEN = sys.argv[3] if len(sys.argv) > 3 else None

CALLS = {
    "GetStatus": ("/brova.v1.MinerService/GetStatus", pb.Empty, pb.MinerStatus),
    "Reboot": ("/brova.v1.MinerService/Reboot", pb.Empty, pb.RebootResult),
    "GetTunerMode": ("/brova.v1.TunerService/GetTunerMode", pb.Empty, pb.TunerMode),
    "SetTunerMode": ("/brova.v1.TunerService/SetTunerMode", pb.SetTunerModeRequest, pb.SetTunerModeResult),
    "GetConstraints": ("/brova.v1.TunerService/GetConstraints", pb.Empty, pb.TunerConstraints),
    "GetPools": ("/brova.v1.PoolService/GetPools", pb.Empty, pb.PoolList),
    "SetPools": ("/brova.v1.PoolService/SetPools", pb.SetPoolsRequest, pb.SetPoolsResult),
    "GetFanState": ("/brova.v1.FanService/GetFanState", pb.Empty, pb.FanState),
    "SetFanMode": ("/brova.v1.FanService/SetFanMode", pb.SetFanModeRequest, pb.SetFanModeResult),
    "LocateDevice": ("/brova.v1.LocateService/LocateDevice", pb.LocateRequest, pb.LocateResult),
}

channel = grpc.insecure_channel("127.0.0.1:" + PORT)
grpc.channel_ready_future(channel).result(timeout=10)


def call(name, request=None, timeout=5.0, token=TOKEN, path=None):
    method, req_type, reply_type = CALLS[name]
    stub = channel.unary_unary(path or method, request_serializer=lambda m: m.SerializeToString(),
                               response_deserializer=reply_type.FromString)
    metadata = [("authorization", "Bearer " + token)] if token else None
    try:
        reply = stub(request if request is not None else req_type(), timeout=timeout, metadata=metadata)
        return MessageToDict(reply, preserving_proto_field_name=True, including_default_value_fields=True)
    except grpc.RpcError as error:
        return {"code": error.code().value[0], "details": error.details() or ""}


def reflect(requests, path="/grpc.reflection.v1.ServerReflection/ServerReflectionInfo"):
    stub = channel.stream_stream(path, request_serializer=lambda m: m.SerializeToString(),
                                 response_deserializer=rpb.ServerReflectionResponse.FromString)
    try:
        return list(stub(iter(requests), timeout=5.0))
    except grpc.RpcError as error:
        return {"code": error.code().value[0], "details": error.details() or ""}


def reads():
    return {name: call(name) for name in ("GetStatus", "GetTunerMode", "GetConstraints", "GetPools", "GetFanState")}


def writes():
    mode = pb.TunerMode(mode="manual", manual_freq_mhz=600, manual_voltage_mv=13800)
    pools = [pb.Pool(url="stratum+tcp://a:3333", worker="w.1", password="x", priority=0),
             pb.Pool(url="stratum+tcp://b:3333", worker="w.2", password="y", priority=1)]
    return {
        "Reboot": call("Reboot"),
        "SetTunerMode": call("SetTunerMode", pb.SetTunerModeRequest(mode=mode)),
        "SetPools": call("SetPools", pb.SetPoolsRequest(pools=pools)),
        "SetFanMode": call("SetFanMode", pb.SetFanModeRequest(mode="manual", manual_pwm=80)),
        "LocateDevice": call("LocateDevice", pb.LocateRequest(duration_seconds=30)),
    }


def file_matches(blob, set_path):
    """Whether a served FileDescriptorProto is the one protoc wrote."""
    built = descriptor_pb2.FileDescriptorSet()
    with open(set_path, "rb") as f:
        built.ParseFromString(f.read())
    return blob == built.file[0].SerializeToString()


def reflection():
    pb_dir = os.environ["BROVAND_GRPC_PB"]
    out = {}
    answers = reflect([
        rpb.ServerReflectionRequest(host="h", list_services=""),
        rpb.ServerReflectionRequest(file_by_filename="brova_v1.proto"),
        rpb.ServerReflectionRequest(file_containing_symbol="brova.v1.TunerService.SetTunerMode"),
        rpb.ServerReflectionRequest(file_containing_symbol="brova.v1.MODE_HOME"),
        rpb.ServerReflectionRequest(file_containing_symbol="brova.v1.MinerStatus.chain_alive_count"),
        rpb.ServerReflectionRequest(file_containing_symbol="grpc.reflection.v1.ServerReflection"),
        rpb.ServerReflectionRequest(file_containing_symbol="brova.v1.Nope"),
        rpb.ServerReflectionRequest(file_by_filename="nope.proto"),
        rpb.ServerReflectionRequest(all_extension_numbers_of_type="brova.v1.Empty"),
        rpb.ServerReflectionRequest(all_extension_numbers_of_type="brova.v1.Nope"),
        rpb.ServerReflectionRequest(file_containing_extension=rpb.ExtensionRequest(
            containing_type="brova.v1.Empty", extension_number=100)),
    ])
    if isinstance(answers, dict):
        return {"stream": answers}
    out["services"] = [s.name for s in answers[0].list_services_response.service]
    out["valid_host"] = answers[0].valid_host
    out["echoes_request"] = answers[0].original_request.host == "h"
    served = answers[1].file_descriptor_response.file_descriptor_proto
    out["file_count"] = len(served)
    out["file_is_protocs"] = len(served) == 1 and file_matches(served[0], os.path.join(pb_dir, "brova_v1.pb"))
    fd = descriptor_pb2.FileDescriptorProto.FromString(served[0])
    status = [m for m in fd.message_type if m.name == "MinerStatus"][0]
    out["json_name"] = [f.json_name for f in status.field if f.name == "chain_alive_count"][0]
    out["trailing"] = sorted({loc.trailing_comments.strip() for loc in fd.source_code_info.location
                              if loc.trailing_comments})[:3]
    out["detached_banners"] = sum(1 for loc in fd.source_code_info.location for d in loc.leading_detached_comments
                                  if d.startswith(" " + "-" * 75 + "\n"))

    def file_of(answer):
        if answer.HasField("error_response"):
            return {"code": answer.error_response.error_code, "message": answer.error_response.error_message}
        names = [descriptor_pb2.FileDescriptorProto.FromString(b).name
                 for b in answer.file_descriptor_response.file_descriptor_proto]
        return names

    out["symbols"] = [file_of(a) for a in answers[2:8]]
    out["reflection_file_is_protocs"] = file_matches(
        answers[5].file_descriptor_response.file_descriptor_proto[0], os.path.join(pb_dir, "reflection_v1.pb"))
    ext = answers[8].all_extension_numbers_response
    out["extensions_of_empty"] = [ext.base_type_name, list(ext.extension_number)]
    out["extensions_of_unknown"] = file_of(answers[9])
    out["extension_query"] = file_of(answers[10])
    # The older reflection version is not served.
    old = channel.stream_stream("/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo",
                                request_serializer=lambda m: m.SerializeToString(),
                                response_deserializer=lambda b: b)
    try:
        list(old(iter([rpb.ServerReflectionRequest(list_services="")]), timeout=5.0))
        out["v1alpha"] = "answered"
    except grpc.RpcError as error:
        out["v1alpha"] = {"code": error.code().value[0], "details": error.details() or ""}
    return out


def gated():
    return {
        "GetStatus": call("GetStatus"),
        "Unknown": call("GetStatus", path="/brova.v1.MinerService/NoSuchCall"),
        "OtherPackage": call("GetStatus", path="/brova.v2.MinerService/GetStatus"),
        "reflection": [s.name for s in reflect([rpb.ServerReflectionRequest(list_services="")])[0]
                       .list_services_response.service][:1],
    }


def live():
    """The running unit: waits for its first snapshot, then reads it."""
    import time
    deadline_at = time.monotonic() + 120
    while True:
        status = call("GetStatus")
        if status.get("code") != 14 or time.monotonic() > deadline_at:
            break
        time.sleep(0.5)
    out = reads()
    out["writes"] = writes()
    out["services"] = [s.name for s in reflect([rpb.ServerReflectionRequest(list_services="")])[0]
                       .list_services_response.service]
    return out


def deadline():
    return {"SetTunerMode": call("SetTunerMode", pb.SetTunerModeRequest(mode=pb.TunerMode(mode="efficiency")),
                                 timeout=0.2)}


def burst():
    """Sixteen clients at once, each on its own connection: reads, a write
    and a reflection stream each, ten times over."""
    import threading
    answered = []
    errors = []
    lock = threading.Lock()

    def client():
        own = grpc.insecure_channel("127.0.0.1:" + PORT)
        constraints = own.unary_unary(CALLS["GetConstraints"][0], request_serializer=lambda m: m.SerializeToString(),
                                      response_deserializer=pb.TunerConstraints.FromString)
        fan = own.unary_unary(CALLS["SetFanMode"][0], request_serializer=lambda m: m.SerializeToString(),
                              response_deserializer=pb.SetFanModeResult.FromString)
        reflection = own.stream_stream("/grpc.reflection.v1.ServerReflection/ServerReflectionInfo",
                                       request_serializer=lambda m: m.SerializeToString(),
                                       response_deserializer=rpb.ServerReflectionResponse.FromString)
        for _ in range(10):
            try:
                constraints(pb.Empty(), timeout=10)
                fan(pb.SetFanModeRequest(mode="auto"), timeout=10)
                list(reflection(iter([rpb.ServerReflectionRequest(list_services="")]), timeout=10))
                with lock:
                    answered.append(1)
            except grpc.RpcError as error:
                with lock:
                    errors.append(error.code().name)
        own.close()

    threads = [threading.Thread(target=client) for _ in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return {"answered": len(answered), "errors": errors}


def open_request():
    """A call whose request never ends, and a reflection stream left open
    after its one answer: the server ends both."""
    import threading
    import time
    hold = threading.Event()

    def never_ends():
        hold.wait(20)
        return
        yield

    def one_then_hold():
        yield rpb.ServerReflectionRequest(list_services="")
        hold.wait(20)

    status = channel.stream_unary(CALLS["GetStatus"][0], request_serializer=lambda m: m.SerializeToString(),
                                  response_deserializer=pb.MinerStatus.FromString)
    started = time.monotonic()
    try:
        status(never_ends(), timeout=20)
        unary = {"code": 0}
    except grpc.RpcError as error:
        unary = {"code": error.code().value[0]}
    unary["ended_within_10_s"] = time.monotonic() - started < 10
    reflection = channel.stream_stream("/grpc.reflection.v1.ServerReflection/ServerReflectionInfo",
                                       request_serializer=lambda m: m.SerializeToString(),
                                       response_deserializer=rpb.ServerReflectionResponse.FromString)
    answers = 0
    try:
        for _ in reflection(one_then_hold(), timeout=20):
            answers += 1
        stream = {"code": 0}
    except grpc.RpcError as error:
        stream = {"code": error.code().value[0]}
    stream["answers"] = answers
    hold.set()
    return {"unary": unary, "reflection": stream}


SCENARIOS = {"open_request": open_request, "burst": burst, "live": live, "reads": reads, "writes": writes, "reflection": reflection, "gated": gated, "deadline": deadline}
print(json.dumps(SCENARIOS[SCENARIO]()))

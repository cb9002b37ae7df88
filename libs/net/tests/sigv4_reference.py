#!/usr/bin/python3
"""Signs a table of S3 requests with botocore (Debian's python3-botocore), as an independent
reference for the signer of wendlecrow-net.

    sigv4_reference.py CASES.json

CASES.json is a list of {method, endpoint, bucket, key, params: [[name, value]...], headers:
{name: value}, body (text), access_key, secret_key, token, region, timestamp (YYYYMMDDTHHMMSSZ)}.
Prints a JSON list of {canonical_request, string_to_sign, signature, authorization}: keys and
query parameters are encoded the way botocore's own S3 serializer does, not by the caller.
"""
import json
import sys

from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
from botocore.utils import percent_encode


def sign(case):
    url = f"{case['endpoint']}/{case['bucket']}"
    if case["key"]:
        url += "/" + percent_encode(case["key"], safe="/~")
    request = AWSRequest(method=case["method"], url=url, headers=dict(case["headers"]),
                         data=case["body"].encode(), params=[tuple(p) for p in case["params"]])
    credentials = Credentials(case["access_key"], case["secret_key"], case["token"] or None)
    auth = S3SigV4Auth(credentials, "s3", case["region"])
    request.context["timestamp"] = case["timestamp"]
    auth._modify_request_before_signing(request)
    canonical_request = auth.canonical_request(request)
    string_to_sign = auth.string_to_sign(request, canonical_request)
    signature = auth.signature(string_to_sign, request)
    auth._inject_signature_to_request(request, signature)
    return {"canonical_request": canonical_request, "string_to_sign": string_to_sign,
            "signature": signature, "authorization": request.headers["Authorization"]}


with open(sys.argv[1], encoding="utf-8") as f:
    print(json.dumps([sign(case) for case in json.load(f)]))

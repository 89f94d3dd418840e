#pragma once
// The record decoders' names, declared only: enough for a header to declare
// its types' readers (decode_spec, deserialize) without pulling in the
// decoders themselves.

namespace brovand_common::decode {
struct Context;
struct ReadError;
template <class R>
class RecordSpec;
template <class E>
class TaggedEnumSpec;
}  // namespace brovand_common::decode

#pragma once

// One description per record of the fields that travel as JSON: member name, kind and where the field lives.
// The writer and the reader in Marshal.cpp both work from these tables, so a record's JSON form is stated
// exactly once. Table order is the order in which the writer puts the members; the reader does not depend
// on member order.

#include "DefineUnit.h"

#include <array>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace qarn {

enum class FieldKind {
    String,      // std::u16string
    Integer,     // std::int32_t
    Boolean,     // bool
    Double,      // double
    StringArray, // std::vector<std::u16string>
    HitArray,    // std::vector<SearchHit>; an empty pointer is an absent hit (JSON null)
};

template <class M> constexpr FieldKind KindOfMember() {
    if constexpr (std::is_same_v<M, std::u16string>) {
        return FieldKind::String;
    } else if constexpr (std::is_same_v<M, std::int32_t>) {
        return FieldKind::Integer;
    } else if constexpr (std::is_same_v<M, bool>) {
        return FieldKind::Boolean;
    } else if constexpr (std::is_same_v<M, double>) {
        return FieldKind::Double;
    } else if constexpr (std::is_same_v<M, std::vector<std::u16string>>) {
        return FieldKind::StringArray;
    } else {
        static_assert(std::is_same_v<M, std::vector<SearchHit>>, "no JSON form for this field type");
        return FieldKind::HitArray;
    }
}

// A field of some record, with the record's type erased so that one reader and one writer serve every
// record. `member` hands out the address of the field inside a record of the described type; the pointee
// has the C++ type that belongs to `kind`.
struct FieldDesc {
    std::string_view name;
    FieldKind kind = FieldKind::String;
    void* (*member)(void* record) = nullptr;

    template <class T> T& Of(void* record) const { return *static_cast<T*>(member(record)); }
    template <class T> const T& Of(const void* record) const {
        // The accessor only computes an address; the writer never changes the record.
        return *static_cast<const T*>(member(const_cast<void*>(record)));
    }
};

// Field<R, &R::X>("X"): the description of field X of record R (X may be declared in a base of R).
template <class R, auto Member> constexpr FieldDesc Field(std::string_view name) {
    using M = std::remove_cvref_t<decltype(std::declval<R&>().*Member)>;
    return FieldDesc{name, KindOfMember<M>(),
                     [](void* record) -> void* { return &(static_cast<R*>(record)->*Member); }};
}

// RecordFields<R>::fields lists the JSON members of record R in written order.
template <class R> struct RecordFields;

// The reader keeps one bit per field, so a record has at most 32 JSON members.
template <class R>
concept JsonRecord = requires {
    { RecordFields<R>::fields.size() } -> std::convertible_to<std::size_t>;
}
&&(RecordFields<R>::fields.size() <= 32) && std::default_initializable<R>;

// Envelope: the client writes the sealed body first.
template <> struct RecordFields<TRequestObject> {
    using R = TRequestObject;
    static constexpr std::array fields{
        Field<R, &R::BodyString>("BodyString"),
        Field<R, &R::FunctionName>("FunctionName"),
    };
};

template <> struct RecordFields<TResponseObject> {
    using R = TResponseObject;
    static constexpr std::array fields{
        Field<R, &R::FunctionName>("FunctionName"),
        Field<R, &R::BodyString>("BodyString"),
    };
};

template <> struct RecordFields<TNyxQarnDesktopSearchResultInfo> {
    using R = TNyxQarnDesktopSearchResultInfo;
    static constexpr std::array fields{
        Field<R, &R::ID>("ID"),   Field<R, &R::Title>("Title"), Field<R, &R::Size>("Size"),
        Field<R, &R::EXT>("EXT"), Field<R, &R::ED2K>("ED2K"),   Field<R, &R::SubTitle>("SubTitle"),
    };
};

template <> struct RecordFields<TNyxQarnDesktopClientIniRequest> {
    using R = TNyxQarnDesktopClientIniRequest;
    static constexpr std::array fields{
        Field<R, &R::NeedAccessToken>("NeedAccessToken"),
        Field<R, &R::AccessToken>("AccessToken"),
    };
};

template <> struct RecordFields<TNyxQarnDesktopSearchRequest> {
    using R = TNyxQarnDesktopSearchRequest;
    static constexpr std::array fields{
        Field<R, &R::SearchString>("SearchString"),
        Field<R, &R::NeedAccessToken>("NeedAccessToken"),
        Field<R, &R::AccessToken>("AccessToken"),
    };
};

template <> struct RecordFields<TNyxQarnDesktopCheckUpdateRequest> {
    using R = TNyxQarnDesktopCheckUpdateRequest;
    static constexpr std::array fields{
        Field<R, &R::NeedAccessToken>("NeedAccessToken"),
        Field<R, &R::AccessToken>("AccessToken"),
        Field<R, &R::NowVersion>("NowVersion"),
    };
};

// Replies: declaration order, the base's fields first.
template <> struct RecordFields<TNyxQarnDesktopClientIniResponse> {
    using R = TNyxQarnDesktopClientIniResponse;
    static constexpr std::array fields{
        Field<R, &R::Result>("Result"),       Field<R, &R::ResultMessage>("ResultMessage"),
        Field<R, &R::Hotwords>("Hotwords"),   Field<R, &R::AVList>("AVList"),
        Field<R, &R::MovieList>("MovieList"),
    };
};

template <> struct RecordFields<TNyxQarnDesktopSearchResponse> {
    using R = TNyxQarnDesktopSearchResponse;
    static constexpr std::array fields{
        Field<R, &R::Result>("Result"),
        Field<R, &R::ResultMessage>("ResultMessage"),
        Field<R, &R::SearchResult>("SearchResult"),
        Field<R, &R::SearchString>("SearchString"),
    };
};

template <> struct RecordFields<TNyxQarnDesktopCheckUpdateResponse> {
    using R = TNyxQarnDesktopCheckUpdateResponse;
    static constexpr std::array fields{
        Field<R, &R::Result>("Result"),
        Field<R, &R::ResultMessage>("ResultMessage"),
        Field<R, &R::NeedUpdate>("NeedUpdate"),
        Field<R, &R::DownloadURL>("DownloadURL"),
    };
};

} // namespace qarn

/*
 * Filters, stores and looks up telemetry tags in the two-level map of groups and ids. A tag
 * refused by the keep or drop lists leaves the map untouched, not even an empty group behind.
 */
#include "tools/clipsift/insta360/tags.h"

#include <algorithm>
#include <cmath>

namespace clipsift {

void insertTag(TagMap& map, TagDescription tag, const InputOptions& options) {
    const std::pair<GroupId, TagId> key{tag.group, tag.id};
    if (!options.tags_to_keep.empty() &&
        std::find(options.tags_to_keep.begin(), options.tags_to_keep.end(), key) == options.tags_to_keep.end())
        return;
    if (std::find(options.tags_to_drop.begin(), options.tags_to_drop.end(), key) != options.tags_to_drop.end())
        return;
    GroupMap& group = map[tag.group];
    // Copies the id first, since the key must not be read from a tag that is being moved into the
    // map.
    TagId id = tag.id;
    group.insert_or_assign(std::move(id), std::move(tag));
}

Json jsonNumber(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

const TagDescription* findTag(const TagMap& map, GroupId group, const TagId& id) {
    auto g = map.find(group);
    if (g == map.end()) return nullptr;
    auto t = g->second.find(id);
    return t == g->second.end() ? nullptr : &t->second;
}

TagDescription* findTag(TagMap& map, GroupId group, const TagId& id) {
    // Casting away const is sound here because the caller's map is itself mutable.
    return const_cast<TagDescription*>(findTag(static_cast<const TagMap&>(map), group, id));
}

}  // namespace clipsift

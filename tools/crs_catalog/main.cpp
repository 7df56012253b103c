// Writes the application's catalogue of projected systems (epsg_crs.json)
// from PROJ's database: the EPSG systems the engine can project into, keyed
// by code, each an array [name, method, unit, a, invf, parameters..., fe, fn].
//
//   epsg_crs_gen OUT.json
#include <proj.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

// Datums within about a metre of WGS 84: the engine shifts no datum for them.
const char* const kNearWgs84[] = {
    "World Geodetic System 1984",
    "North American Datum 1983",
    "NAD83 (",
    "European Terrestrial Reference",
    "Reseau Geodesique Francais 1993",
    "Geocentric Datum of Australia",
    "Sistema de Referencia Geocentrico para",
    "SIRGAS",
    "Marco Geocentrico Nacional de Referencia",
    "New Zealand Geodetic Datum 2000",
    "Japanese Geodetic Datum 2000",
    "Japanese Geodetic Datum 2011",
    "International Terrestrial Reference Frame",
    "Hartebeesthoek94",
    "Geodetic Datum of Malaysia 2000",
    "China 2000",
    "Korean Geodetic Datum 2002",
    "Red Geodesica Venezolana",
    "Israeli Geodetic Datum 2005",
    "Mexico ITRF",
    "Reseau Geodesique de la Reunion 1992",
    "Reseau Geodesique Francais Guyane 1995",
    "Reseau Geodesique de Nouvelle Caledonie 91-93",
    "Croatian Terrestrial Reference System",
    "Slovenia Geodetic Datum 1996",
    "Estonia 1997",
    "Latvia 1992",
    "Lithuania 1994 (ETRS89)",
    "Swiss Terrestrial Reference Frame 1995",
};

// Systems of the engine's own datum-shifting methods, by code.
const std::map<int, std::string> kFixedMethod = {{5514, "krovak"}, {5516, "krovak05"}, {2100, "ggrs"}};

// The US survey foot in metres, about 0.3048006. It differs from the international foot by some
// 6e-7, far more than the 1e-12 tolerance in axisUnit, so the two are not confused.
constexpr double kUsFoot = 1200.0 / 3937.0;

// Writes the shortest digits that read back as the same double, independent of the locale.
// Magnitudes under 1e-12 become a plain 0, which also removes a negative zero.
std::string num(double v)
{
  if (std::abs(v) < 1e-12)
    v = 0;
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string jsonText(const std::string& s)
{
  std::string out = "\"";
  // Unsigned, so that UTF-8 bytes from 0x80 up are not taken for control characters; they pass
  // through unchanged.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\')
      out += '\\', out += char(c);
    else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else
      out += char(c);
  }
  return out + '"';
}

bool nearWgs84(const std::string& datum)
{
  for (const char* p : kNearWgs84)
    if (datum.rfind(p, 0) == 0)
      return true;
  return false;
}

struct Entry {
  std::string name, method;
  // The unit stays 1, the metre, for entries that build fills without asking for the axis unit.
  double unit = 1, a = 0, invf = 0;
  std::vector<double> values;  // p1.. then fe, fn
};

// A PJ that is released with its scope.
struct Obj {
  PJ* p = nullptr;
  explicit Obj(PJ* x) : p(x) {}
  // Objects must be released before their context; build and its helpers keep them local, so they
  // are gone before main destroys it.
  ~Obj() { if (p) proj_destroy(p); }
  Obj(const Obj&) = delete;
  Obj& operator=(const Obj&) = delete;
  explicit operator bool() const { return p != nullptr; }
};

std::string datumName(PJ_CONTEXT* ctx, PJ* crs)
{
  // Asks for a single datum first and falls back to the ensemble's name. The returned text belongs
  // to the PROJ object, so it is copied into the string before the object is released. With
  // neither, the empty name matches no prefix and the system is left out.
  Obj datum(proj_crs_get_datum_forced(ctx, crs));
  if (datum) {
    if (const char* n = proj_get_name(datum.p))
      return n;
  }
  Obj ensemble(proj_crs_get_datum_ensemble(ctx, crs));
  if (ensemble) {
    if (const char* n = proj_get_name(ensemble.p))
      return n;
  }
  return {};
}

// The projection's method code and parameters.
struct Operation {
  int method = 0;
  std::map<int, double> params;      // angles in degrees, lengths in their own unit
  // Kept beside the raw lengths so that a false origin can be converted later, once the system's
  // own unit is known.
  std::map<int, double> linearConv;  // metres per unit of each length
};

std::optional<Operation> operationOf(PJ_CONTEXT* ctx, PJ* crs)
{
  Obj op(proj_crs_get_coordoperation(ctx, crs));
  if (!op)
    return std::nullopt;
  Operation o;
  const char* methodName = nullptr;
  const char* methodAuth = nullptr;
  const char* methodCode = nullptr;
  proj_coordoperation_get_method_info(ctx, op.p, &methodName, &methodAuth, &methodCode);
  // A method without a code becomes 0, which projectionValues refuses like other unsupported
  // methods.
  o.method = methodCode ? std::atoi(methodCode) : 0;

  const int count = proj_coordoperation_get_param_count(ctx, op.p);
  for (int i = 0; i < count; ++i) {
    const char *pname = nullptr, *pauth = nullptr, *pcode = nullptr, *vstr = nullptr, *uname = nullptr,
               *uauth = nullptr, *ucode = nullptr, *ucat = nullptr;
    double value = 0, conv = 1;
    if (!proj_coordoperation_get_param(ctx, op.p, i, &pname, &pauth, &pcode, &value, &vstr, &conv, &uname, &uauth,
                                       &ucode, &ucat) ||
        !pcode)
      continue;
    const std::string category = ucat ? ucat : "";
    const std::string unitCode = ucode ? ucode : "";
    double v = value;
    // The conversion factor leads to radians and from there to degrees; 2.5 grads become 2.25.
    // Rounding to 12 decimals removes the residue of the multiplication. Values already in degrees
    // are taken as written, and scale factors pass unconverted.
    if (category == "angular" && unitCode != "9102")
      v = std::round(value * conv * 180.0 / M_PI * 1e12) / 1e12;
    else if (category == "linear")
      o.linearConv[std::atoi(pcode)] = conv;
    o.params[std::atoi(pcode)] = v;
  }
  return o;
}

// The unit of two easting/northing axes in metres, when the engine knows it.
std::optional<double> axisUnit(PJ_CONTEXT* ctx, PJ* crs)
{
  Obj cs(proj_crs_get_coordinate_system(ctx, crs));
  if (!cs || proj_cs_get_axis_count(ctx, cs.p) != 2)
    return std::nullopt;
  std::string dirs;
  double unit = 0;
  for (int i = 0; i < 2; ++i) {
    const char *aname = nullptr, *abbrev = nullptr, *dir = nullptr, *uname = nullptr, *uauth = nullptr,
               *ucode = nullptr;
    double conv = 0;
    if (!proj_cs_get_axis_info(ctx, cs.p, i, &aname, &abbrev, &dir, &conv, &uname, &uauth, &ucode))
      return std::nullopt;
    dirs += std::string(dir ? dir : "") + ",";
    // Both axes must share one unit, since an entry stores a single factor.
    if (i == 1 && std::abs(conv - unit) > 1e-12)
      return std::nullopt;
    unit = conv;
  }
  // Either axis order is accepted, and the order is not recorded in the entry. Other directions,
  // such as south or west, are refused.
  if (dirs != "east,north," && dirs != "north,east,")
    return std::nullopt;
  // Returns the exact constant rather than the database's factor, so equal units give identical
  // numbers throughout the catalogue.
  if (std::abs(unit - 1) <= 1e-12)
    return 1.0;
  if (std::abs(unit - kUsFoot) <= 1e-12)
    return kUsFoot;
  if (std::abs(unit - 0.3048) <= 1e-12)
    return 0.3048;
  return std::nullopt;
}

// The entry's method and values, or false for a method the engine lacks.
bool projectionValues(Operation& o, Entry& e)
{
  auto& params = o.params;
  auto& linearConv = o.linearConv;
  // False origins in the system's unit, exact when written in it.
  const auto len = [&](int c) {
    const double conv = linearConv.count(c) ? linearConv[c] : 1.0;
    // A length already in the system's unit is kept untouched, which avoids the rounding of a
    // multiplication and a division. Otherwise it goes through metres: 500000 m in a system of
    // 0.3048 m feet becomes about 1640419.948. The entry's unit must be set before this runs.
    return std::abs(conv - e.unit) <= 1e-15 ? params[c] : params[c] * conv / e.unit;
  };
  // Checked before any lookup, because operator[] on the map would insert a silent zero for a
  // missing parameter.
  const auto has = [&](std::initializer_list<int> codes) {
    for (int c : codes)
      if (!params.count(c))
        return false;
    return true;
  };
  // False origins are written in the system's unit.
  switch (o.method) {
    case 9807:  // Transverse Mercator
      if (!has({8801, 8802, 8805, 8806, 8807}))
        return false;
      e.method = "tm";
      // Values carry no names in the output, so their order is part of the format: 8802 goes
      // before 8801, and the two false origins close the list.
      e.values = {params[8802], params[8801], params[8805], len(8806), len(8807)};
      return true;
    case 9802:  // Lambert conic conformal, two standard parallels
      if (!has({8821, 8822, 8823, 8824, 8826, 8827}))
        return false;
      e.method = "lcc2";
      // This method writes six values where the others write five, so a reader must take the
      // method into account to find the false origins.
      e.values = {params[8822], params[8821], params[8823], params[8824], len(8826),
                  len(8827)};
      return true;
    case 9801:  // Lambert conic conformal, one standard parallel
      if (!has({8801, 8802, 8805, 8806, 8807}))
        return false;
      e.method = "lcc1";
      e.values = {params[8802], params[8801], params[8805], len(8806), len(8807)};
      return true;
    default:
      return false;
  }
}

// The entry of one projected system, or false when the engine cannot use it.
bool build(PJ_CONTEXT* ctx, const PROJ_CRS_INFO& info, Entry& e)
{
  // Any false return leaves the entry partly filled; main then discards it.
  const int code = std::atoi(info.code);
  Obj crs(proj_create_from_database(ctx, "EPSG", info.code, PJ_CATEGORY_CRS, 0, nullptr));
  if (!crs)
    return false;
  e.name = info.name;
  Obj ell(proj_get_ellipsoid(ctx, crs.p));
  if (!ell)
    return false;
  double b = 0;
  int computed = 0;
  if (!proj_ellipsoid_get_parameters(ctx, ell.p, &e.a, &b, &computed, &e.invf))
    return false;

  std::optional<Operation> op = operationOf(ctx, crs.p);
  if (!op)
    return false;
  // These systems are settled before the unit and datum checks, which do not apply to them: their
  // methods shift the datum themselves, so closeness to WGS 84 is not required.
  if (auto fixed = kFixedMethod.find(code); fixed != kFixedMethod.end()) {
    e.method = fixed->second;
    auto& params = op->params;
    if (e.method == "ggrs")
      e.values = {params[8802], params[8801], params[8805], params[8806] * op->linearConv[8806],
                  params[8807] * op->linearConv[8807]};
    else
      e.values = {0, 0, 0, 0, 0};
    return true;
  }
  const std::optional<double> unit = axisUnit(ctx, crs.p);
  if (!unit)
    return false;
  e.unit = *unit;
  if (!nearWgs84(datumName(ctx, crs.p)))
    return false;
  return projectionValues(*op, e);
}

}  // namespace

int main(int argc, char** argv)
{
  if (argc != 2) {
    std::fprintf(stderr, "usage: epsg_crs_gen OUT.json\n");
    return 2;
  }
  PJ_CONTEXT* ctx = proj_context_create();
  PROJ_CRS_LIST_PARAMETERS* params = proj_get_crs_list_parameters_create();
  PJ_TYPE type = PJ_TYPE_PROJECTED_CRS;
  // The list parameters hold only a pointer to type, which must stay alive until the query below
  // has run.
  params->types = &type;
  params->typesCount = 1;
  // Deprecated systems are left out of the listing, so they never reach build.
  params->allow_deprecated = 0;
  int count = 0;
  PROJ_CRS_INFO** list = proj_get_crs_info_list_from_database(ctx, "EPSG", params, &count);
  // Ordered by numeric code, so the output order does not depend on the listing: 2154 comes before
  // 32631.
  std::map<int, Entry> entries;
  for (int i = 0; i < count; ++i) {
    Entry e;
    if (build(ctx, *list[i], e))
      entries[std::atoi(list[i]->code)] = std::move(e);
  }
  // The entries own copies of their text and numbers, so the PROJ data can be released before the
  // output is built.
  proj_crs_info_list_destroy(list);
  proj_get_crs_list_parameters_destroy(params);
  proj_context_destroy(ctx);

  std::string out = "{\n";
  bool first = true;
  for (const auto& [code, e] : entries) {
    // The comma goes before each entry but the first, since JSON allows none after the last.
    if (!first)
      out += ",\n";
    first = false;
    out.append("\"").append(std::to_string(code)).append("\":[").append(jsonText(e.name));
    out.append(",").append(jsonText(e.method));
    for (double v : {e.unit, e.a, e.invf})
      out.append(",").append(num(v));
    for (double v : e.values)
      out.append(",").append(num(v));
    out.append("]");
  }
  out += "\n}\n";
  // Writes beside the target and renames at the end, so a failed write leaves an existing
  // catalogue as it was. The inner scope closes the stream before the rename.
  const std::string tmp = std::string(argv[1]) + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary);
    f << out;
    // Buffered data may fail only when it reaches the disk, so the flush is what reveals a write
    // error, including one from the line above.
    if (!f.flush()) {
      std::fprintf(stderr, "epsg_crs_gen: cannot write %s\n", tmp.c_str());
      return 1;
    }
  }
  if (std::rename(tmp.c_str(), argv[1]) != 0) {
    std::fprintf(stderr, "epsg_crs_gen: cannot write %s\n", argv[1]);
    return 1;
  }
  std::fprintf(stderr, "epsg_crs_gen: %zu systems\n", entries.size());
  return 0;
}

/*
 * Tests the lookup of the machine's public address against a local backend that plays three
 * outside lookup services and the app's own backend, each on an origin of its own. SetUp points
 * the app settings at those origins, and each test scripts answers by path and runs
 * IpUtils::getIpInfo to completion. The journal of paths asked shows the order of the chain:
 * "/json/" on the first origin, asked a second time after a failure, then "/v1/ip/geo.json", then
 * "/json" on the plain HTTP origin, then the backend's "/v1/geoIp". Each test then checks the
 * fields of the IpModel that comes back.
 */
#include "http_fixture.h"

using namespace veltra;
using namespace veltra::test;

namespace {

// Fixture whose origins and settings stay in place for the whole test; the tests only change
// scripts, journals and the time limit.
class IpUtilsTest : public BackendTest {
 protected:
  void SetUp() override {
    // The base SetUp must run first: it creates backend_ and tls_, which the origins below are
    // built from.
    BackendTest::SetUp();
    // The three outside services on origins of their own; the backend on the fixture's origin.
    detail_ = backend_->addHttpsOrigin(tls_->cert, tls_->key);
    geo_ = backend_->addHttpsOrigin(tls_->cert, tls_->key);
    // The third service is plain HTTP, so the chain must not depend on TLS alone.
    query_ = backend_->addHttpOrigin();
    // A copy of the current settings with only the three lookup bases replaced, then installed, so
    // every other setting stays as the fixture left it.
    AppSettings settings = AppSettings::current();
    settings.geoIpDetailBase = detail_.toString();
    settings.geoIpGeoBase = geo_.toString();
    settings.geoIpQueryBase = query_.toString();
    AppSettings::set(settings);
  }

  // Every lookup request is a GET, so tests script answers by path alone.
  void answer(const QString& path, int status, const QByteArray& body) { script("GET", path, status, body); }

  // The paths asked, in order, and on which origin.
  QStringList asked() const {
    // One journal covers all origins of backend_; "/json/" (first service) and "/json" (third) are
    // told apart only by the trailing slash, or by port as in the first test.
    QStringList out;
    for (const auto& e : backend_->journal()) out.append(e.path);
    return out;
  }

  // The three service origins, also used to compare ports in the journal.
  QUrl detail_, geo_, query_;
};

// When the first service answers 200 with usable data, nothing else in the chain is asked.
TEST_F(IpUtilsTest, FirstServiceAnswersAtOnce) {
  // Not about the time limit: the first answer counts however long loopback TLS takes (under
  // the sanitizers it took more than the 1 s limit).
  IpUtils::setTimeoutForTesting(std::chrono::seconds(15));
  const IpModel model = runTask(IpUtils::instance().getIpInfo());
  EXPECT_EQ(asked(), QStringList{"/json/"});
  // The port proves the request went to the first service's origin and not to the backend's.
  EXPECT_EQ(backend_->journal()[0].port, detail_.port());
  EXPECT_EQ(model.ip, "203.0.113.45");
  EXPECT_EQ(model.isp, "Veltra Test Networks GmbH");  // from "org"
  EXPECT_EQ(model.countryCode, "DE");
  EXPECT_EQ(model.region, "Hesse");
  EXPECT_DOUBLE_EQ(model.lat, 50.1109);
  // Requests to an outside service carry no authorization or device header.
  EXPECT_FALSE(backend_->journal()[0].header("authorization"));
  EXPECT_FALSE(backend_->journal()[0].header("device"));
}

TEST_F(IpUtilsTest, ChainFallsThroughInOrder) {
  // One scenario: scripted answers per path, the exact paths expected in order, and the expected
  // model.
  struct Row {
    const char* name;
    std::vector<std::pair<QString, QByteArray>> answers;  // path, body (status 200) or "500"
    QStringList asked;
    IpModel expected;
  };
  // Sentinel body that the loop below turns into a status 500 answer.
  const auto fail = QByteArray("500");
  // Fields in order: ip, region, isp, country, countryCode, city, lat, lon; the second service
  // gives empty region and city, not missing ones.
  IpModel fromGeo{"198.51.100.7", "", "Geo Org", "Japan", "JP", "", 35.5, 139.25};
  IpModel fromGeoNoLat = fromGeo;
  // A latitude that fails to parse ends up as 0, while every other field from the same answer is
  // kept.
  fromGeoNoLat.lat = 0;
  IpModel fromQuery{"192.0.2.1", "Ontario", "Query ISP", "Canada", "CA", "Toronto", 43.7, -79.4};
  IpModel fromBackend{"203.0.113.45", "Hesse", "Veltra Test Networks GmbH",
                      "Germany",      "DE",    "Frankfurt am Main",
                      50.1109,        8.6821};
  IpModel nothing;
  // Every optional field empty and both coordinates 0, as for a backend answer of code 0 that has
  // no data.
  IpModel none{std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0, 0};
  // The second service's coordinates arrive as strings ("35.5") and must be parsed into numbers.
  const QByteArray geoBody =
      R"({"latitude":"35.5","longitude":"139.25","country":"Japan","country_code":"JP","organization_name":"Geo Org","ip":"198.51.100.7"})";
  // The third service sends coordinates as JSON numbers and the address under "query".
  const QByteArray queryBody =
      R"({"status":"success","country":"Canada","countryCode":"CA","regionName":"Ontario","city":"Toronto","lat":43.7,"lon":-79.4,"isp":"Query ISP","query":"192.0.2.1"})";

  // The rows show what ends a service's turn: a 500, a JSON array instead of an object, or an "ip"
  // that is a number all move on, while a 200 object without an address still ends the chain.
  const std::vector<Row> rows = {
      {"first fails twice, second answers",
       {{"/json/", fail}, {"/v1/ip/geo.json", geoBody}},
       {"/json/", "/json/", "/v1/ip/geo.json"},
       fromGeo},
      {"second's latitude is no number",
       {{"/json/", fail}, {"/v1/ip/geo.json", QByteArray(geoBody).replace(R"("35.5")", R"("abc")")}},
       {"/json/", "/json/", "/v1/ip/geo.json"},
       fromGeoNoLat},
      {"first answers an array, second an ip number, third answers",
       {{"/json/", "[]"}, {"/v1/ip/geo.json", R"({"ip":42})"}, {"/json", queryBody}},
       {"/json/", "/json/", "/v1/ip/geo.json", "/json"},
       fromQuery},
      {"all outside fail, backend answers",
       {{"/json/", fail}, {"/v1/ip/geo.json", fail}, {"/json", fail}},
       {"/json/", "/json/", "/v1/ip/geo.json", "/json", "/v1/geoIp"},
       fromBackend},
      {"backend code 1",
       {{"/json/", fail}, {"/v1/ip/geo.json", fail}, {"/json", fail}, {"/v1/geoIp", R"({"code":1})"}},
       {"/json/", "/json/", "/v1/ip/geo.json", "/json", "/v1/geoIp"},
       nothing},
      {"backend code 0 without data",
       {{"/json/", fail}, {"/v1/ip/geo.json", fail}, {"/json", fail}, {"/v1/geoIp", R"({"code":0})"}},
       {"/json/", "/json/", "/v1/ip/geo.json", "/json", "/v1/geoIp"},
       none},
      {"first answers without an address",
       {{"/json/", R"({"country":"DE"})"}},
       {"/json/"},
       IpModel{std::nullopt, std::nullopt, std::nullopt, "DE", std::nullopt, std::nullopt, 0, 0}},
  };
  IpUtils::setTimeoutForTesting(std::chrono::seconds(15));
  // Scripts and journal are cleared per row so that one row's answers and requests never show up
  // in the next.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    backend_->clearScripts();
    backend_->clearJournal();
    for (const auto& [path, body] : row.answers) {
      // "500" stands for a failure: status 500 with an error body; any other body is sent with
      // status 200.
      if (body == "500") {
        answer(path, 500, R"({"error":true})");
      } else {
        answer(path, 200, body);
      }
    }
    const IpModel model = runTask(IpUtils::instance().getIpInfo());
    // The whole list is compared, so a missing retry or an extra request fails the row.
    EXPECT_EQ(asked(), row.asked);
    EXPECT_EQ(model.ip, row.expected.ip);
    EXPECT_EQ(model.region, row.expected.region);
    EXPECT_EQ(model.isp, row.expected.isp);
    EXPECT_EQ(model.country, row.expected.country);
    EXPECT_EQ(model.countryCode, row.expected.countryCode);
    EXPECT_EQ(model.city, row.expected.city);
    EXPECT_DOUBLE_EQ(model.lat, row.expected.lat);
    EXPECT_DOUBLE_EQ(model.lon, row.expected.lon);
  }
}

TEST_F(IpUtilsTest, StatusOtherThan200SkipsAndHangsTimeOut) {
  // The production limit is 1 s; it is checked here before the test overrides it.
  EXPECT_EQ(IpUtils::kTimeout, std::chrono::milliseconds(1000));
  // Long enough for loopback TLS on a loaded machine, short enough that the hang is cut off soon.
  IpUtils::setTimeoutForTesting(std::chrono::seconds(3));
  // A 204 with an empty body and no content type counts as a failure, so "/json/" is asked twice.
  RouteScript empty;
  empty.status = 204;
  empty.body = QByteArray();
  empty.contentType = "";
  backend_->script("GET", "/json/", empty);
  // The second service never answers; only the lookup time limit ends its turn and lets the third
  // service be asked.
  RouteScript hang;
  hang.action = RouteScript::Action::Hang;
  backend_->script("GET", "/v1/ip/geo.json", hang);
  const IpModel model = runTask(IpUtils::instance().getIpInfo());
  // "/v1/ip/geo.json" appears once: a time-out moves on without asking again.
  EXPECT_EQ((QStringList{"/json/", "/json/", "/v1/ip/geo.json", "/json"}), asked());
  EXPECT_EQ(model.ip, "203.0.113.45");  // from the third service
  EXPECT_EQ(model.region, "Hesse");
}

// A lookup service that points elsewhere is skipped like any other failure; nothing is asked there.
TEST_F(IpUtilsTest, RedirectToAnotherOriginIsNotFollowed) {
  IpUtils::setTimeoutForTesting(std::chrono::seconds(15));
  // A separate backend with its own journal, so any request that followed the redirect would show
  // up there.
  LocalBackend elsewhere;
  const QString other = elsewhere.addHttpsOrigin(tls_->cert, tls_->key).toString();
  ASSERT_FALSE(other.isEmpty());
  RouteScript redirect;
  redirect.status = 302;
  redirect.body = QByteArray();
  // An absolute Location on the other origin.
  redirect.headers = {{"Location", (other + QStringLiteral("/json/")).toUtf8()}};
  backend_->script("GET", "/json/", redirect);
  const IpModel model = runTask(IpUtils::instance().getIpInfo());
  EXPECT_TRUE(elsewhere.journal().isEmpty());
  // The redirect counts as a failed answer, with the same second try as a 500, and the chain goes
  // on to the second service.
  EXPECT_EQ((QStringList{"/json/", "/json/", "/v1/ip/geo.json"}), asked());
  EXPECT_TRUE(model.ip.has_value());
}

}  // namespace

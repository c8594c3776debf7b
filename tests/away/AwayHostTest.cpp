// The away host: which offers it answers and how, the links it keeps for answered Viewers (one per
// Viewer, four at most, swept when idle, closed by stop), the relay entries it caches, continued
// offers of Viewers that changed networks, and searches that find no path.
#include "AwayHostFixture.h"
#include "Eventually.h"
#include "HelperMissing.h"
#include "ScriptedTurnServer.h"
#include "TurnServer.h"
#include "amberglade/connectivity/Digests.h"
#include "amberglade/core/Base64.h"

#include <algorithm>
#include <regex>

namespace amberglade::away::testing {
namespace {

using amberglade::testing::FakeRendezvous;
using amberglade::testing::ScriptedTurnServer;

using amberglade::testing::eventually;
using amberglade::testing::TurnServer;
using connectivity::StunMessage;
using connectivity::TransportAddress;
using Kind = Reply::Kind;
using CandidateKind = PathDescription::Candidate::Kind;
using State = AwayHost::State;

// The exact log line expected when an offer is answered while the host has no open line. The tests
// compare it whole, or as the prefix to count.
const std::string noLine = "No relay for this Viewer: the line to the service isn't open";

// A Viewer's description whose only candidate is `socket`, which never answers a check.
PathDescription quietDescription(const std::string& ufrag, const QuietSocket& socket) {
    // Just the port number of the socket goes into the description, so the socket has to stay open
    // for as long as a test uses the description. A closed socket would free its port for some
    // other program.
    PathDescription path;
    path.ufrag = ufrag;
    path.password = "quietPassword0123456789a";
    const TransportAddress address{{127, 0, 0, 1}, socket.port()};
    path.candidates = {PathDescription::Candidate::make(CandidateKind::host, address)};
    return path;
}

// One relayed candidate is enough for true. An answer without candidates gives false.
bool hasRelayCandidate(const AwayAnswer& answer) {
    return std::any_of(answer.path.candidates.begin(), answer.path.candidates.end(),
                       [](const PathDescription::Candidate& each) { return each.kind == CandidateKind::relayed; });
}

// ---------------------------------------------------------------------------------------------
// Which offers are answered

TEST_F(AwayHostTest, DeclinesWhatNoPairedViewerSentAndAsksAboutPairingOnlyForUsableKeys) {
    // Two halves share their offers: fourteen rows that must be declined, then four offers whose
    // user fragments were already seen in declined rows and must now be answered. The second half
    // shows that a decline leaves no replay record.
    startHost();
    Viewer& viewer = makeViewer();
    Viewer& stranger = makeViewer(false);
    const auto otherHost = identity::P256PrivateKey::generateCompactRepresentable();
    QuietSocket quiet;
    int rows = 0;
    // Each offer with a user fragment of its own, so that no row meets another's replay record.
    const auto offerAt = [&](double seconds) {
        // The counter goes up at each call, so the order of the calls gives the names: the changed
        // payload below is row1, the unpaired offer row2, and the table's first row row6.
        return AwayOffer(quietDescription("row" + std::to_string(++rows), quiet), wallIn(seconds));
    };

    const Bytes& key = viewer.sender();
    Bytes offCurve = key;
    // The key is taken as a form byte, 32 bytes of X and 32 bytes of Y. Flipping the lowest bit of
    // Y leaves X as it was, and since a curve has just two Y values for an X, the point no longer
    // lies on it.
    offCurve.back() ^= 0x01;
    Bytes compressed(key.begin(), key.begin() + 33);
    // The compressed form is a prefix and X alone, where the prefix tells whether Y is odd. A key
    // ending in 0x5b has an odd Y and so gets 0x03; one ending in 0x5a gets 0x02.
    compressed[0] = static_cast<std::uint8_t>(0x02 | (key.back() & 1));
    Bytes hybrid = key;
    // The hybrid form keeps both coordinates and also puts the parity of Y in its prefix, 0x06 or
    // 0x07. The point itself is valid, so nothing but the form can be the ground for declining it.
    hybrid[0] = static_cast<std::uint8_t>(0x06 | (key.back() & 1));
    Bytes changed = viewer.seal(offerAt(0), hostKey());
    // An exclusive-or is sure to change the byte, whatever value sealing gave it; writing a
    // constant could by chance leave the payload intact.
    changed[80] ^= 0x01;
    // These four offers have names because the second half sends them again, with their old user
    // fragments. The offers built inside the table are needed once.
    const AwayOffer unpaired = offerAt(0);
    AwayOffer secondVersion = offerAt(0);
    secondVersion.version = 2;
    // Together with the offers dated 119 s either way further down, these place the limit of
    // freshness between 119 s and 121 s, for the past and the future alike. The exact second is
    // left open.
    const AwayOffer tooOld = offerAt(-121);
    const AwayOffer tooNew = offerAt(121);

    struct Case {
        std::string name;
        Bytes sender;
        Bytes payload;
        // Whether the host should ask if the sender is paired. A sender that isn't a usable key in
        // the full form must be declined without that question.
        bool asksIsPaired;
    };
    // A row departs from an acceptable offer in one respect, so that a decline can be traced to
    // it. Keep this when adding rows: a second defect would hide whether the first is noticed.
    const std::vector<Case> cases = {
        {"a point off the curve", offCurve, viewer.seal(offerAt(0), hostKey()), false},
        {"a valid key in compressed form", compressed, viewer.seal(offerAt(0), hostKey()), false},
        {"a valid key in hybrid form", hybrid, viewer.seal(offerAt(0), hostKey()), false},
        {"no key at all", {}, viewer.seal(offerAt(0), hostKey()), false},
        {"an unpaired Viewer", stranger.sender(), stranger.seal(unpaired, hostKey()), true},
        {"sealed with the answer label", key, viewer.seal(offerAt(0), hostKey(), AwayEnvelope::answerInfo), true},
        {"sealed to another host", key, viewer.seal(offerAt(0), otherHost.publicKeyX963()), true},
        {"sealed by another Viewer than the sender", key, stranger.seal(offerAt(0), hostKey()), true},
        {"a byte changed on the way", key, changed, true},
        {"too short to be sealed", key, Bytes(65, 0x04), true},
        {"sealed text that is no offer", key,
         AwayEnvelope::seal(bytesOf(R"({"version":1})"), hostKey(), viewer.key(), AwayEnvelope::offerInfo), true},
        {"version 2", key, viewer.seal(secondVersion, hostKey()), true},
        {"dated 121 s ago", key, viewer.seal(tooOld, hostKey()), true},
        {"dated 121 s ahead", key, viewer.seal(tooNew, hostKey()), true},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // The questions and log lines are compared as whole lists below, so what the previous row
        // left has to go first.
        clearSpies();
        EXPECT_EQ(answer(testCase.sender, testCase.payload).kind, Kind::decline);
        // The question names the SHA-256 digest of the sender's key, not the key, and is expected
        // exactly once. That holds even for payloads that can't be opened, such as the 65 bytes
        // that are too short.
        const std::vector<Bytes> expected =
            testCase.asksIsPaired ? std::vector<Bytes>{connectivity::sha256(testCase.sender)} : std::vector<Bytes>{};
        EXPECT_EQ(pairingQuestions(), expected);
        EXPECT_TRUE(logLines().empty()) << "declines are not logged";
    }

    // None of them counted as answered: the same user fragments, acceptable now, are answered.
    clearSpies();
    // From here the stranger's offer is acceptable without any change to the offer itself.
    pair(stranger.sender());
    // A copy keeps the user fragment, here row3, and changes just the field that was at fault. Had
    // the earlier decline recorded the fragment, this offer would be taken for a replay.
    AwayOffer firstVersion = secondVersion;
    firstVersion.version = 1;
    AwayOffer justOldEnough = tooOld;
    justOldEnough.sentAt = wallIn(-119);
    AwayOffer justNewEnough = tooNew;
    justNewEnough.sentAt = wallIn(119);
    // An offer that must now be answered, with the Viewer that seals and sends it.
    struct Accepted {
        std::string name;
        Viewer* viewer;
        AwayOffer offer;
    };
    // Oldest first: the link of an offer older than the Viewer's link would not be kept.
    const std::vector<Accepted> accepted = {
        {"the Viewer once paired", &stranger, unpaired},
        {"dated 119 s ago", &viewer, justOldEnough},
        {"version 1", &viewer, firstVersion},
        {"dated 119 s ahead", &viewer, justNewEnough},
    };
    for (const auto& offer : accepted) {
        SCOPED_TRACE(offer.name);
        const Reply reply = answer(*offer.viewer, offer.offer);
        ASSERT_EQ(reply.kind, Kind::answer);
        // The answer names the user fragment of the offer it belongs to, and opening it with the
        // Viewer's key shows that it was sealed for that Viewer.
        EXPECT_EQ(offer.viewer->open(reply.sealedAnswer, hostKey()).inReplyTo, offer.offer.path.ufrag);
    }
    // The line never got online: every accepted offer went without a relay, and said why.
    EXPECT_EQ(logLinesStartingWith("No relay"), std::vector<std::string>(accepted.size(), noLine));
}

// Two clocks matter here. Freshness is judged by the wall clock and the replay record by the
// monotonic one, and the test moves them separately. In monotonic time, the steps come 0 s, 150 s,
// 239 s and 240 s after the first offer.
TEST_F(AwayHostTest, AnswersAUserFragmentOnceInFourMinutesWhateverCameOfIt) {
    startHost();
    Viewer& viewer = makeViewer();
    viewer.gather();
    const AwayOffer first = firstOffer(viewer);
    const Bytes sealed = viewer.seal(first, hostKey());
    EXPECT_EQ(answer(viewer.sender(), sealed).kind, Kind::answer);
    EXPECT_EQ(answer(viewer.sender(), sealed).kind, Kind::decline) << "the same bytes again";
    // Sealing again makes a new payload around the same user fragment, so a record of payloads
    // would miss this one. The fragment is what has to be remembered.
    EXPECT_EQ(answer(viewer, first).kind, Kind::decline) << "the same offer sealed anew";

    // Accepted, then `unable` because the host stopped meanwhile: the record stays, also over a new start.
    host_->stop();
    viewer.gather();
    const AwayOffer unanswered = firstOffer(viewer);
    // The reply is unable and not decline: the offer passed the checks, but a stopped host can't
    // keep a link for it.
    EXPECT_EQ(answer(viewer, unanswered).kind, Kind::unable);
    host_->start();
    EXPECT_EQ(answer(viewer, unanswered).kind, Kind::decline);

    // Dated 115 s ahead, the offer stays fresh for minutes after its answer; the record outlasts that.
    viewer.gather();
    // After the 150 s below, this offer is 150 - 115 = 35 s old by the wall clock, well inside the
    // limit.
    const AwayOffer ahead = viewer.offer(wallIn(115));
    EXPECT_EQ(answer(viewer, ahead).kind, Kind::answer);
    advanceBy(150s, 1s);
    // Advancing the monotonic clock leaves the wall clock where it was, so the wall clock is moved
    // by hand to match.
    wallSeconds_ = wallSeconds_ + 150;
    // Without this check the decline on the next line might come from the offer's age, and the
    // test would say nothing about the record.
    ASSERT_TRUE(ahead.isFresh([this] { return wallNow(); }));
    EXPECT_EQ(answer(viewer, ahead).kind, Kind::decline);

    // The record of the first offer ends 240 s after it was taken (the monotonic clock decides).
    AwayOffer firstAgain = first;
    // The first offer's own date is 150 s back by now and would be declined as too old. A new date
    // on the same user fragment leaves the record as the one possible ground.
    firstAgain.sentAt = wallNow();
    // 150 s have passed since the first offer, so this makes 239 s, and the single second after it
    // makes 240 s. The record must hold at the first point and be gone at the second.
    advanceBy(89s, 1s);
    EXPECT_EQ(answer(viewer, firstAgain).kind, Kind::decline) << "239 s after";
    advanceBy(1s);
    EXPECT_EQ(answer(viewer, firstAgain).kind, Kind::answer) << "240 s after";
}

// A continued offer names the user fragment of the session it continues. It must match a link of
// the very Viewer that sent it; knowing another Viewer's fragment is not enough.
TEST_F(AwayHostTest, DeclinesAContinuedOfferThatNoLinkOfItsViewerBelongsTo) {
    startHost();
    Viewer& viewer = makeViewer();
    Viewer& other = makeViewer();
    viewer.gather();
    other.gather();
    // Both names are taken before any restart, because a restarted Viewer describes itself with a
    // new user fragment while its session keeps the first one.
    const std::string session = viewer.description().ufrag;
    const std::string otherSession = other.description().ufrag;
    ASSERT_EQ(answer(viewer, firstOffer(viewer)).kind, Kind::answer);
    ASSERT_EQ(answer(other, firstOffer(other)).kind, Kind::answer);

    struct Case {
        std::string name;
        Viewer* viewer;
        std::string continues;
        Kind expected;
    };
    // The one row that succeeds comes last, so it also shows that the three declined offers left
    // the Viewer's link usable.
    const std::vector<Case> cases = {
        {"another Viewer continuing this Viewer's session", &other, session, Kind::decline},
        {"a session no link has", &viewer, "noSuchSession", Kind::decline},
        {"the session of another Viewer's link", &viewer, otherSession, Kind::decline},
        {"its own session", &viewer, session, Kind::answer},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // The list of restarts grows over the whole test, so the rows compare its growth: none for
        // a decline, one for an answer. A declined offer must not disturb the link it named.
        const std::size_t restartsBefore = restarts().size();
        // Each row needs a new user fragment; with the old one the replay record would decline the
        // offer before its session could matter.
        testCase.viewer->restart();
        const AwayOffer continued = testCase.viewer->offer(wallNow(), testCase.continues);
        EXPECT_EQ(answer(*testCase.viewer, continued).kind, testCase.expected);
        EXPECT_EQ(restarts().size(), restartsBefore + (testCase.expected == Kind::answer ? 1 : 0));
    }
}

// ---------------------------------------------------------------------------------------------
// Answering and connecting

TEST_F(AwayHostTest, AnswersAFirstOfferOverTheLineAndReportsThePathTheViewerChose) {
    if (!startService()) HELPER_MISSING() << whyNot_;
    // An ASSERT that fails inside a helper ends the helper but not the test. This wrapper ends the
    // test too, so that it doesn't go on with a host that never got online.
    ASSERT_NO_FATAL_FAILURE(startHostOnline());
    Viewer& viewer = makeViewer();
    viewer.gather();
    const AwayOffer offer = firstOffer(viewer);
    // Taken after the Viewer has gathered, so that its own sockets are already in the list and a
    // port that appears later belongs to the host.
    const auto portsBefore = openLoopbackPorts();

    // The offer goes in as a frame from the service, so the test covers the whole way over the
    // line: frame in, relay request out, sealed answer out.
    ASSERT_TRUE(service_->send(FakeRendezvous::offerFrame("offer-1", viewer.sender(), viewer.seal(offer, hostKey()))));
    // The host asks for a relay before it answers. An error from the service must cost the answer
    // its relay candidate and nothing more.
    ASSERT_TRUE(answerRelayRequest({{"error", "no relays today"}}));
    const auto reply = waitForSent("answer");
    ASSERT_TRUE(reply) << service_->log();
    EXPECT_EQ((*reply)["id"], "offer-1");
    const auto sealed = Base64Url::decode((*reply)["payload"].get<std::string>());
    ASSERT_TRUE(sealed);
    // The label is part of the sealing, so an answer can't be passed off as an offer. The correct
    // keys with the wrong label have to fail.
    EXPECT_THROW(AwayEnvelope::open(*sealed, hostKey(), viewer.key(), AwayEnvelope::offerInfo), EnvelopeError)
        << "sealed with the answer label only";
    const AwayAnswer answer = viewer.open(*sealed, hostKey());
    EXPECT_EQ(answer.version, 1);
    EXPECT_EQ(answer.inReplyTo, offer.path.ufrag);
    EXPECT_FALSE(hasRelayCandidate(answer));
    // The text comes from the same description the host logs, so a change of its wording needs no
    // change here. The service's own message must show in the log.
    const std::string noRelay = "No relay for this Viewer: " + RelayProblem::service("no relays today").description();
    EXPECT_EQ(logLinesStartingWith("No relay"), std::vector<std::string>{noRelay});

    // The new ports are the agent's, which the answer lists as candidates, and the proxy's, which
    // it doesn't. Leaving out the listed ones finds the proxy.
    const std::uint16_t port = newProxyPort(portsBefore, answer.path);
    ASSERT_NE(port, 0) << "one new socket beside the agent's: the link's proxy";
    // An empty result stands for two cases, a link still without a path and a port that no link
    // has; callers can't tell them apart.
    EXPECT_EQ(host_->path(port), std::nullopt) << "no path chosen yet";
    EXPECT_EQ(host_->path(listener_.port()), std::nullopt) << "no link has this port";

    // Taken before connecting moves the clock, this gives the upper bound for the milliseconds in
    // the log line at the end.
    const Duration answered = clock_.now();
    // The last argument is the number of path reports that came before, so that an earlier report
    // isn't taken for the new one. Here there are none.
    const auto report = connect(viewer, answer.path, 0);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->port, port);
    EXPECT_EQ(report->path, PathAgent::Path::direct);
    EXPECT_FALSE(report->detail.empty());
    EXPECT_EQ(host_->path(port), PathAgent::Path::direct);

    const auto chosen = waitForLog("The Viewer chose ");
    ASSERT_EQ(chosen.size(), 1U);
    // The first group is the chosen path and the second the time it took. The relay and check
    // details depend on the run, so the pattern asks only that they aren't empty.
    const std::regex pattern("The Viewer chose (.+) after ([0-9]+) ms: STUN: none; relay: .+; checks: .+");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(chosen[0], match, pattern)) << chosen[0];
    EXPECT_EQ(match[1].str(), report->detail);
    EXPECT_LE(std::stoll(match[2].str()), roundedMilliseconds(clock_.now() - answered));
}

TEST_F(AwayHostTest, AFirstOfferWithoutAPathInTenSecondsLosesItsLink) {
    startHost();
    Viewer& viewer = makeViewer();
    // This socket accepts the host's checks without answering them, so the connect must run into
    // its time limit.
    QuietSocket quiet;
    const AwayOffer offer(quietDescription("unanswered", quiet), wallNow());
    const auto portsBefore = openLoopbackPorts();
    // Read before the offer goes in, so the time counted from here can't be shorter than what the
    // host measures.
    const Duration offered = clock_.now();
    const Reply reply = answer(viewer, offer);
    ASSERT_EQ(reply.kind, Kind::answer);
    const AwayAnswer answered = viewer.open(reply.sealedAnswer, hostKey());
    const std::uint16_t port = newProxyPort(portsBefore, answered.path);
    ASSERT_NE(port, 0);

    // The deadline is 10 s, and the two extra seconds leave room for the steps. Small steps keep
    // the clock from running far past the deadline before the line is noticed.
    ASSERT_TRUE(advanceUntil([&] { return !logLinesStartingWith("No path to a Viewer after ").empty(); }, 12s, 100ms));
    // The clock moves on while the host writes its line, the more so on a busy machine: the line
    // tells the time it was written, somewhere between the deadline and now.
    const auto sinceOffered = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - offered).count();
    const auto failed = logLinesStartingWith("No path to a Viewer after ");
    const std::regex pattern("No path to a Viewer after ([0-9]+) ms: STUN: none; relay: .+; checks: .+");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(failed[0], match, pattern)) << failed[0];
    // If the line is noticed after 10,100 ms, say, the time in it has to lie between 10,000 and
    // 10,100.
    EXPECT_GE(std::stoll(match[1].str()), 10000);
    EXPECT_LE(std::stoll(match[1].str()), sinceOffered);
    // Without this, a host that never tried the candidate would pass as well.
    EXPECT_TRUE(quiet.receive()) << "the host did check the Viewer's candidate";

    // The link is gone: proxy and agent closed.
    EXPECT_TRUE(eventually([&] { return !openLoopbackPorts().contains(port); })) << "the proxy's socket";
    for (const auto& candidate : answered.path.candidates) {
        // The port list covers loopback only, so a candidate on another address would seem closed
        // even while its socket was open.
        if (candidate.ip != "127.0.0.1") continue;
        EXPECT_TRUE(eventually([&] { return !openLoopbackPorts().contains(candidate.port); })) << "the agent's socket";
    }
    EXPECT_EQ(host_->path(port), std::nullopt);
    // A connect that fails reports no path; its one trace is the log line.
    EXPECT_TRUE(paths().empty());
}

// ---------------------------------------------------------------------------------------------
// Links

TEST_F(AwayHostTest, KeepsOneLinkPerViewerAndTheFourNewest) {
    startHost();
    std::vector<Viewer*> viewers;
    viewers.reserve(6);
    for (int index = 0; index < 6; ++index) viewers.push_back(&makeViewer());
    std::vector<std::uint16_t> ports;
    // Four links fill the host. The last two Viewers wait until later, when each new link must
    // push out an old one.
    for (int index = 0; index < 4; ++index) {
        ports.push_back(answerAndConnect(*viewers[index]));
        ASSERT_NE(ports.back(), 0);
    }
    // Checks the open links by their path and the closed ones by both signs: no path for the port,
    // and the port free again. A link that is answered but not yet connected fits neither list.
    const auto expectLinks = [&](const std::vector<std::uint16_t>& open, const std::vector<std::uint16_t>& closed) {
        for (const auto port : open) EXPECT_EQ(host_->path(port), PathAgent::Path::direct) << port;
        for (const auto port : closed) {
            EXPECT_EQ(host_->path(port), std::nullopt) << port;
            // The proxy's socket closes on the proxy's own queue, after the link is gone.
            EXPECT_TRUE(eventually([&] { return !openLoopbackPorts().contains(port); }))
                << "the proxy on " << port << " is closed";
        }
    };
    expectLinks(ports, {});

    // The second Viewer again: its old link closes as soon as the new offer is answered.
    Viewer& again = *viewers[1];
    again.gather();
    const Reply reply = answer(again, firstOffer(again));
    ASSERT_EQ(reply.kind, Kind::answer);
    // The renewed link has no path yet, so it is missing from the open ports. That the other three
    // remain shows that a Viewer's second offer replaces its own link and takes no further place.
    expectLinks({ports[0], ports[2], ports[3]}, {ports[1]});
    // Several paths have been reported by now, so the present count is the starting point for the
    // new report.
    const auto renewed = connect(again, again.open(reply.sealedAnswer, hostKey()).path, paths().size());
    ASSERT_TRUE(renewed);

    // Oldest first: the first Viewer, then the third; the renewed link counts from its new answer.
    const std::uint16_t fifth = answerAndConnect(*viewers[4]);
    // From oldest to newest, the links were those of Viewers one, three, four and two, the last
    // through its renewal. The fifth pushes out the first Viewer's link and the sixth the third's.
    // Had the renewed link kept its old age, the sixth would have closed it instead.
    expectLinks({ports[2], ports[3], renewed->port, fifth}, {ports[0]});
    const std::uint16_t sixth = answerAndConnect(*viewers[5]);
    expectLinks({ports[3], renewed->port, fifth, sixth}, {ports[2]});

    // A slow answer to an offer the Viewer built before the one its link answered must not close
    // the link it now uses.
    again.gather();
    // Built with a new user fragment and dated five seconds back, the offer is fresh and no
    // replay. It fails only because the Viewer's link answered a newer one.
    const AwayOffer older = again.offer(identity::Date{wallNow().secondsSinceReferenceDate - 5});
    EXPECT_EQ(answer(again, older).kind, Kind::unable);
    expectLinks({ports[3], renewed->port, fifth, sixth}, {});
}

// Seconds after the start: the last datagrams pass at 14 and 16, and the sweeps that matter come
// at 60, 75 and 90. A link goes at the first sweep that finds it idle for more than 60 s: the
// early one at 75, the late one at 90.
TEST_F(AwayHostTest, SweepsALinkWhoseProxySawNoDatagramForMoreThanAMinute) {
    // Read before the host starts, because the sweeps are counted from its start. The later steps
    // aim at times relative to this.
    const Duration started = clock_.now();
    startHost();
    Viewer& early = makeViewer();
    Viewer& late = makeViewer();
    const std::uint16_t earlyPort = answerAndConnect(early);
    const std::uint16_t latePort = answerAndConnect(late);
    ASSERT_NE(earlyPort, 0);
    ASSERT_NE(latePort, 0);
    // Waits until the listener has the text from the proxy's own port. Then the datagram has
    // surely passed the proxy at the present time, before the test moves the clock on.
    const auto carry = [&](Viewer& viewer, const std::string& text, std::uint16_t port) {
        viewer.send(text);
        return eventually([&] {
            const auto received = listener_.receive();
            return received && received->first == text && received->second == port;
        });
    };
    // The last datagrams through the proxies, 14 s and 16 s after the start; the sweeps come every 15 s.
    ASSERT_LT(clock_.now() - started, 14s);
    // The step is the distance to a fixed time, so it ends at 14 s however long connecting took.
    advanceBy(started + 14s - clock_.now());
    ASSERT_TRUE(carry(early, "from the early Viewer", earlyPort));
    advanceBy(2s);
    ASSERT_TRUE(carry(late, "from the late Viewer", latePort));

    // Stops 100 ms short of the sweep at 75 s, so that the last one to have run is the one at 60
    // s, when the links were 46 s and 44 s idle.
    advanceBy(started + 75s - 100ms - clock_.now());
    EXPECT_EQ(host_->path(earlyPort), PathAgent::Path::direct) << "46 s idle at the sweep after 60 s";
    EXPECT_EQ(host_->path(latePort), PathAgent::Path::direct);

    advanceBy(100ms);  // the sweep after 75 s: 61 s and 59 s idle
    EXPECT_TRUE(eventually([&] { return !host_->path(earlyPort); }));
    EXPECT_FALSE(openLoopbackPorts().contains(earlyPort));
    EXPECT_EQ(host_->path(latePort), PathAgent::Path::direct);

    // On to the sweep at 90 s, when the late link has been idle for 74 s.
    advanceBy(15s);
    EXPECT_TRUE(eventually([&] { return !host_->path(latePort); }));
}

TEST_F(AwayHostTest, StopClosesEveryLinkAndReportsOffAfterTheLinesOffline) {
    if (!startService()) HELPER_MISSING() << whyNot_;
    ASSERT_NO_FATAL_FAILURE(startHostOnline());
    host_->start();
    Viewer& viewer = makeViewer();
    viewer.gather();
    // Answering waits for the relay request to be settled, which this thread does on the next
    // line. Called here directly, it would block the test.
    auto replying = spawnAnswer(viewer.sender(), viewer.seal(firstOffer(viewer), hostKey()));
    ASSERT_TRUE(answerRelayRequest({{"error", "not now"}}));
    ASSERT_EQ(replying.wait_for(15s), std::future_status::ready);
    const Reply reply = replying.get();
    ASSERT_EQ(reply.kind, Kind::answer);
    const auto report = connect(viewer, viewer.open(reply.sealedAnswer, hostKey()).path, 0);
    ASSERT_TRUE(report);
    ASSERT_TRUE(roundTrip());
    EXPECT_EQ(service_->count("connected"), 1U) << "a second start makes no second line";

    host_->stop();
    std::vector<State> seen;
    for (const auto& change : states()) seen.push_back(change.state);
    // The whole list is compared, so it also shows that the second start reported nothing.
    EXPECT_EQ(seen, (std::vector<State>{State::connecting, State::online, State::offline, State::off}));
    // The line reports offline from a thread of its own, while off comes from the thread that
    // called stop. Handlers of state changes have to cope with both.
    EXPECT_NE(states()[2].thread, std::this_thread::get_id());
    EXPECT_EQ(states()[3].thread, std::this_thread::get_id());
    EXPECT_EQ(host_->path(report->port), std::nullopt);
    // Checked without waiting: the proxy's socket must be closed by the time stop returns.
    EXPECT_FALSE(openLoopbackPorts().contains(report->port));

    // Without a line, an offer is accepted but cannot be kept.
    viewer.gather();
    EXPECT_EQ(answer(viewer, firstOffer(viewer)).kind, Kind::unable);
    EXPECT_EQ(logLinesStartingWith(noLine).size(), 1U);

    host_->stop();
    // A second stop reports off once more, which makes five changes, but no second offline, as
    // there is no line left to close.
    EXPECT_EQ(states().size(), 5U);
    EXPECT_EQ(states().back().state, State::off);

    // The service reports a connection on its own pipe, which the host's state does not wait for.
    host_->start();
    EXPECT_TRUE(waitForState(State::online));
    EXPECT_TRUE(
        service_->waitFor([](const Json& event) { return event["event"] == "connected" && event["connection"] == 2; }));
}

// ---------------------------------------------------------------------------------------------
// Relays

class AwayHostRelayTest : public AwayHostTest {
protected:
    void SetUp() override {
        AwayHostTest::SetUp();
        // A missing program is told apart from one that is installed and doesn't start; the latter
        // fails the test below.
        if (!TurnServer::isInstalled()) HELPER_MISSING() << "coturn (turnserver) is not installed";
        if (!startService()) HELPER_MISSING() << whyNot_;
        std::string whyNot;
        turn_ = TurnServer::start(whyNot);
        ASSERT_TRUE(turn_) << whyNot;
    }

    // The service's reply with one relay entry. The braces matter: a list of pairs that begin with
    // a string becomes an object, and the further pair of braces around it makes the array of one
    // entry that the key holds.
    Json relay(const std::string& username = TurnServer::username,
               const std::string& password = TurnServer::password) const {
        const std::string url = "turn:127.0.0.1:" + std::to_string(turn_->address().port);
        return {{"iceServers", {{{"urls", url}, {"username", username}, {"credential", password}}}}};
    }

    // The host's answer to a new first offer of `viewer`. With `given`, the line asks the service
    // for a relay and gets that; without, the host must not ask.
    std::optional<AwayAnswer> answerOnline(Viewer& viewer, const std::optional<Json>& given) {
        viewer.gather();
        // Counted before the offer is sent, so that the comparison further down sees just the
        // requests this offer caused.
        const std::size_t asked = sentCount("turn");
        auto replying = spawnAnswer(viewer.sender(), viewer.seal(firstOffer(viewer), hostKey()));
        // The failures here are added by hand, because an ASSERT can't be used in a function that
        // returns a value. Callers have to check for the empty result.
        if (given && !answerRelayRequest(*given)) {
            ADD_FAILURE() << "the host did not ask for a relay";
            return std::nullopt;
        }
        // If the host asks although nothing was given, nobody replies to it; this limit turns the
        // endless wait into a failure.
        if (replying.wait_for(15s) != std::future_status::ready) {
            ADD_FAILURE() << "no reply; waiting for a relay the service was never asked for?";
            return std::nullopt;
        }
        const Reply reply = replying.get();
        if (!given) {
            EXPECT_EQ(sentCount("turn"), asked) << "the host asked for a relay";
        }
        if (reply.kind != Kind::answer) {
            ADD_FAILURE() << "not answered";
            return std::nullopt;
        }
        return viewer.open(reply.sealedAnswer, hostKey());
    }

    std::unique_ptr<TurnServer> turn_;
};

TEST_F(AwayHostRelayTest, ARelayEntryServesTheOffersOfFiveHours) {
    ASSERT_NO_FATAL_FAILURE(startHostOnline());
    // Off the keepalive's beat, so that the last step below brings no ping.
    advanceBy(10s);
    Viewer& viewer = makeViewer();
    // The age of the entry is counted from here. The test then looks at both sides of the limit:
    // at 5 h less 1 ms the entry is used again, at 5 h the host asks for a new one.
    const Duration given = clock_.now();
    const auto first = answerOnline(viewer, relay());
    ASSERT_TRUE(first);
    EXPECT_TRUE(hasRelayCandidate(*first));

    // Hours in one step: keepalives that fell due together may have cost the line its connection,
    // which the relay cache does not need.
    clock_.advance(given + 5h - 1ms - clock_.now());
    ASSERT_NO_FATAL_FAILURE(settleLine());
    // Passing nothing makes a relay request a failure, so the relay candidate below can only come
    // from the stored entry.
    const auto reused = answerOnline(viewer, std::nullopt);
    ASSERT_TRUE(reused);
    EXPECT_TRUE(hasRelayCandidate(*reused));

    clock_.advance(1ms);
    // Asking needs the line online; one that lost its connection comes back a second after the
    // network does.
    if (states().back().state != State::online) {
        ASSERT_NO_FATAL_FAILURE(networkReturns());
        ASSERT_NO_FATAL_FAILURE(settleLine());
        clock_.advance(MailboxLine::backOff.front());
        ASSERT_TRUE(waitForState(State::online));
    }
    const auto renewed = answerOnline(viewer, relay());
    ASSERT_TRUE(renewed);
    EXPECT_TRUE(hasRelayCandidate(*renewed));
    EXPECT_TRUE(logLinesStartingWith("No relay").empty());
}

TEST_F(AwayHostRelayTest, WhatTheServiceGaveDecidesWhetherTheNextOfferAsksAgain) {
    struct Case {
        std::string name;
        Json given;
        bool relayed;
        std::string logged;  // each offer's line about the relay, if any
        // Whether the second offer must ask the service again, which means that the first result
        // wasn't kept.
        bool asksAgain;
    };
    // Only credentials that led to a relay candidate are kept. When the relay refuses them, there
    // is no candidate either, but no line beginning with "No relay" is expected.
    const std::vector<Case> cases = {
        {"credentials the relay takes", relay(), true, "", false},
        {"credentials the relay refuses", relay("nobody", "wrong"), false, "", true},
        {"a name that does not resolve",
         {{"iceServers", {{{"urls", "turn:relay.nowhere.test"}, {"username", "u"}, {"credential", "p"}}}}},
         false,
         "No relay for this Viewer: its name didn't resolve",
         true},
        {"the service's refusal",
         {{"error", "used up"}},
         false,
         "No relay for this Viewer: " + RelayProblem::service("used up").description(),
         true},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        ASSERT_NO_FATAL_FAILURE(startHostOnline());  // a new host: nothing cached
        clearSpies();
        Viewer& viewer = makeViewer();
        const auto first = answerOnline(viewer, testCase.given);
        ASSERT_TRUE(first);
        EXPECT_EQ(hasRelayCandidate(*first), testCase.relayed);
        // Both offers come from the same Viewer, and the second gets the same reply if it has to
        // ask. So its outcome must equal the first one's, whether the entry was kept or not.
        const auto second = answerOnline(viewer, testCase.asksAgain ? std::optional(testCase.given) : std::nullopt);
        ASSERT_TRUE(second);
        EXPECT_EQ(hasRelayCandidate(*second), testCase.relayed);
        // An offer that goes without a relay logs the reason itself, so two offers give the same
        // line twice.
        const auto expected =
            testCase.logged.empty() ? std::vector<std::string>{} : std::vector<std::string>(2, testCase.logged);
        EXPECT_EQ(logLinesStartingWith("No relay"), expected);
    }
}

// A relay that refuses, falls silent or drags at any of its steps would cost every offer of the next
// hours the same if it stayed cached. Each answer waits for it within the relay's one budget, and the
// next offer asks the service again.
TEST_F(AwayHostTest, AHostileRelayHoldsNoAnswerPastItsBudgetAndIsForgotten) {
    if (!startService()) HELPER_MISSING() << whyNot_;
    using Method = StunMessage::Method;
    using Answer = ScriptedTurnServer::Answer;
    // Makes a relay that behaves normally except for permissions. The allocation then succeeds, so
    // the answer has its relay candidate, and the trouble starts at the step after it.
    const auto onPermissions = [](std::function<Answer(int earlier)> permission) {
        return [permission](Method method, bool isSigned, int earlier) {
            if (method == StunMessage::createPermission) return permission(earlier);
            return ScriptedTurnServer::likeCoturn(method, isSigned, earlier);
        };
    };
    struct Case {
        std::string name;
        ScriptedTurnServer::Script script;
        bool relayed;
        // Whether the entry must be dropped after the first offer. It differs from the lack of a
        // candidate: in the last three rows the answer has one and the entry must go all the same.
        bool forgotten;
    };
    const std::vector<Case> cases = {
        {"one that serves at once", ScriptedTurnServer::likeCoturn, true, false},
        {"a silent one", [](Method, bool, int) { return Answer{0}; }, false, true},
        {"one that answers each request at its sixth copy",
         [](Method method, bool isSigned, int earlier) {
             // The content of the reply stays correct and only its timing changes. Every step then
             // succeeds late, and the delays have to be counted against one budget together, not
             // one for each step.
             Answer answer = ScriptedTurnServer::likeCoturn(method, isSigned, earlier);
             answer.copy = 6;
             return answer;
         },
         false, true},
        {"one that refuses permissions with 438 twice, then falls silent", onPermissions([](int earlier) {
             // The first two requests, with 0 and 1 earlier ones, are refused; from the third on
             // there is no reply.
             return earlier < 2 ? Answer{1, 438} : Answer{0};
         }),
         true, true},
        {"one that never answers permissions", onPermissions([](int) { return Answer{0}; }), true, true},
        {"one that refuses permissions", onPermissions([](int) {
             return Answer{1, 403};
         }),
         true, true},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        ASSERT_NO_FATAL_FAILURE(startHostOnline());  // a new host: nothing cached
        clearSpies();
        const std::size_t askedBefore = sentCount("turn");
        ScriptedTurnServer relay(testCase.script, runtime_);
        for (int offer = 1; offer <= 2; ++offer) {
            SCOPED_TRACE("offer " + std::to_string(offer));
            // A new Viewer for each offer, so in the row that keeps its entry, the second offer
            // shows that the entry serves other Viewers than the one it was fetched for.
            Viewer& viewer = makeViewer();
            viewer.gather();
            auto replying = spawnAnswer(viewer.sender(), viewer.seal(firstOffer(viewer), hostKey()));
            if (offer == 1 || testCase.forgotten) {
                ASSERT_TRUE(answerRelayRequest(relay.entry())) << "the host did not ask the service for a relay";
            }
            // The wait for the relay runs on the test's clock, so the clock has to move for the
            // answer to come. The limit is the budget and 2 s more; an answer that takes longer
            // fails the test.
            ASSERT_TRUE(advanceUntil([&] { return isReady(replying); }, PathAgent::relayBudget + 2s, 100ms));
            const Reply reply = replying.get();
            ASSERT_EQ(reply.kind, Kind::answer);
            EXPECT_EQ(hasRelayCandidate(viewer.open(reply.sealedAnswer, hostKey())), testCase.relayed);
        }
        // Two requests if the entry was forgotten, one if the second offer used it again.
        EXPECT_EQ(sentCount("turn") - askedBefore, testCase.forgotten ? 2U : 1U);
        // Shows that the host really spoke to the relay, so a missing candidate isn't just the
        // result of an entry that was never tried.
        EXPECT_GE(relay.requests(StunMessage::allocate), 1);
    }
}

// ---------------------------------------------------------------------------------------------
// Viewers that changed networks

TEST_F(AwayHostTest, AViewerThatChangedNetworksReconnectsThroughItsLink) {
    startHost();
    Viewer& viewer = makeViewer();
    const std::uint16_t port = answerAndConnect(viewer);
    ASSERT_NE(port, 0);
    // Kept from before the restart, as the continued offer has to name the session the link was
    // made for.
    const std::string session = viewer.description().ufrag;

    viewer.restart();
    const AwayOffer continued = viewer.offer(wallNow(), session);
    const Duration offered = clock_.now();
    const Reply reply = answer(viewer, continued);
    ASSERT_EQ(reply.kind, Kind::answer);
    // The restart is reported with the port of the existing proxy. The port staying the same is
    // the point of continuing: what runs through the proxy sees no change.
    EXPECT_EQ(restarts(), std::vector<std::uint16_t>{port});
    const AwayAnswer answered = viewer.open(reply.sealedAnswer, hostKey());
    EXPECT_EQ(answered.inReplyTo, continued.path.ufrag);

    // The first connect already reported one path, so the new report is the second.
    const auto report = connect(viewer, answered.path, 1);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->port, port);
    EXPECT_EQ(report->path, PathAgent::Path::direct);
    EXPECT_EQ(host_->path(port), PathAgent::Path::direct);

    const auto lines = waitForLog("After the Viewer changed networks, it chose ");
    ASSERT_EQ(lines.size(), 1U);
    const std::regex pattern(
        "After the Viewer changed networks, it chose (.+) ([0-9]+) ms after its offer, answered after ([0-9]+) ms: "
        "STUN: none; relay: .+; checks: .+");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[0], match, pattern)) << lines[0];
    EXPECT_EQ(match[1].str(), report->detail);
    EXPECT_LE(std::stoll(match[2].str()), roundedMilliseconds(clock_.now() - offered));
    // The answer comes before the path, so its time can't be the larger one, and both lie within
    // the time since the offer.
    EXPECT_LE(std::stoll(match[3].str()), std::stoll(match[2].str()));
    EXPECT_TRUE(logLinesStartingWith("No path").empty());
    EXPECT_TRUE(logLinesStartingWith("After the Viewer changed networks, no path").empty());
}

// The first connect is still running when the offer that replaces it arrives. It must end
// silently: a late success or time-out would report a path or a failure for a session the Viewer
// has left.
TEST_F(AwayHostTest, AContinuedOfferDuringTheFirstConnectEndsItWithoutAWord) {
    startHost();
    Viewer& viewer = makeViewer();
    viewer.gather();
    const AwayOffer first = firstOffer(viewer);
    ASSERT_EQ(answer(viewer, first).kind, Kind::answer);
    // The host's first connect is under way once its checks reach the Viewer.
    ASSERT_TRUE(advanceUntil([&] { return viewer.checksSeenEarly() > 0; }, 2s));

    viewer.restart();
    const Reply reply = answer(viewer, viewer.offer(wallNow(), first.path.ufrag));
    ASSERT_EQ(reply.kind, Kind::answer);
    ASSERT_EQ(restarts().size(), 1U);
    // No path has been reported yet, since the first connect never finished.
    const auto report = connect(viewer, viewer.open(reply.sealedAnswer, hostKey()).path, 0);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->port, restarts()[0]);
    EXPECT_EQ(waitForLog("After the Viewer changed networks, it chose ").size(), 1U);

    // Well past the first connect's own time-out, nothing more came of it.
    advanceBy(11s);
    EXPECT_TRUE(logLinesStartingWith("The Viewer chose").empty());
    EXPECT_TRUE(logLinesStartingWith("No path").empty());
    // The single report is the continued connect's, and the link still has its path after the old
    // deadline has passed.
    EXPECT_EQ(paths().size(), 1U);
    EXPECT_EQ(host_->path(report->port), PathAgent::Path::direct);
}

}  // namespace
}  // namespace amberglade::away::testing

#include "ui/pages/guide_page.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>

#include "api/api_client.h"
#include "core/helpers.h"
#include "ui/pages/widgets.h"
#include "ui/timers.h"

namespace ui::pages {
namespace {

// The system's own numbers, filled into the texts.
std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}
std::string seconds(std::uint64_t ms) { return std::to_string(ms / 1000); }
const std::string kListSeconds = seconds(core::host_list_interval(0, true));
const std::string kListMaxSeconds = seconds(core::host_list_interval(1'000'000, false));
const std::string kHeartbeatSeconds = std::to_string(kHeartbeatPeriod.count() / 1000);
// A computer without a heartbeat for this long is shown offline by the server.
constexpr int kOfflineAfterSecs = 90;

// Points of space between the last item and the next (instead of the item spacing).
void gap(float points) { space(points - ImGui::GetStyle().ItemSpacing.y); }

// The checklist's dot: a 12 x 12 area with a dot of radius 5.
void check_dot(std::uint32_t rgb) {
  const float h = std::max(ImGui::GetTextLineHeight(), 12.0f);
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(12, h));
  ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(p.x + 6, p.y + h / 2), 5, colour(rgb), 16);
  ImGui::SameLine(0, 6);
}

void status_checklist(const GuideInput& g) {
  section_card("이 컴퓨터 상태 점검", [&] {
    struct Item {
      bool holds;
      const char* yes;
      const char* no;
    };
    const Item items[] = {
        {g.account_view, "로그인되어 있습니다", "로그인하지 않았습니다 → 왼쪽 아래 '로그인'"},
        {g.host_enabled, "호스팅이 켜져 있습니다 (목록에 보임)", "호스팅이 꺼져 있습니다 → '호스트' 탭에서 켜기"},
        {g.engine_started, "엔진 호스트가 켜져 있습니다 (접속 받을 준비 완료)",
         "엔진 호스트가 아직 시작되지 않았습니다 (로그인하고 호스팅을 켜면 시작됩니다)"},
    };
    for (const Item& item : items) {
      check_dot(item.holds ? kSuccess : kError);
      text_wrapped(item.holds ? item.yes : item.no, kText);
    }
  });
}

void first_use_steps(const GuideInput& g) {
  section_card("처음 쓰는 순서", [&] {
    const std::string steps[] = {
        core::fill_placeholders(
            "Quillmere 앱을 열고 서버 주소에 {} 를 넣은 뒤, 같은 계정으로 로그인합니다. 서버의 첫 계정이 관리자가 됩니다.",
            {g.server}),
        "따로 설치할 것은 없습니다. 화면·입력 엔진은 Quillmere가 처음 실행될 때 서버에서 받아 붙이고, 자체 서버 설정도 "
        "자동으로 넣습니다.",
        "로그인하면 이 컴퓨터가 자동으로 '온라인'으로 목록에 올라갑니다 (흔한 원격 데스크톱 제품이 설치하자마자 접속을 "
        "받을 수 있는 것처럼, 호스팅이 기본으로 켜져 있습니다). 원치 않으면 '호스트' 탭에서 끕니다.",
        "다른 컴퓨터의 카드에서 '바로 접속'(또는 '접속')을 누르면 원격 화면 창이 열립니다. 카드에 '로그인 대기 중'이 "
        "보이면 그 컴퓨터의 Quillmere가 아직 접속을 받을 준비가 되지 않은 것입니다.",
        core::fill_placeholders("RDP로만 들어갈 수 있는 컴퓨터는 관리자 콘솔({}/admin)의 '노드 등록 키'에 나온 두 줄을 그 "
                                "컴퓨터의 관리자 PowerShell에서 실행하면 한 번에 설치·등록됩니다.",
                                {g.server}),
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
      text(std::to_string(i + 1), kAccent, kBodySize, true);
      ImGui::SameLine();
      text_wrapped(steps[i], kText);
    }
  });
}

void list_troubleshooting() {
  section_card("목록에 컴퓨터가 안 보일 때", [&] {
    text_wrapped("• 두 컴퓨터가 같은 서버 주소, 같은 계정(또는 관리자 계정)으로 로그인했는지 확인하세요.", kText);
    text_wrapped(core::fill_placeholders("• 목록은 {}초마다 새로 고칩니다. 바로 보려면 '새로 고침'을 누르세요.", {kListSeconds}),
            kText);
    text_wrapped(core::fill_placeholders("• {}초 넘게 소식이 없는 컴퓨터는 '오프라인'으로 바뀝니다. 앱이 켜져 있거나 노드 "
                                    "설치(자동 실행)가 되어 있어야 합니다.",
                                    {std::to_string(kOfflineAfterSecs)}),
            kText);
    text_wrapped("• 예전 버전의 앱은 호스팅이 기본으로 꺼져 있었습니다. 앱을 새 버전으로 바꾸고 다시 실행하세요.", kText);
  });
}

// Text centred on a point, at a size.
void centred_text(ImDrawList* dl, Point centre, float size, std::uint32_t rgb, std::string_view value) {
  const ImVec2 extent = text_size(value, size);
  draw_text(dl, ImVec2(centre.x - extent.x / 2, centre.y - extent.y / 2), value, rgb, size);
}

void diagram() {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float width = std::clamp(ImGui::GetContentRegionAvail().x, 1.0f, kDiagramMaxWidth);
  ImGui::Dummy(ImVec2(width, kDiagramHeight));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float left = at.x, top = at.y, right = at.x + width, bottom = at.y + kDiagramHeight;
  dl->AddRectFilled(ImVec2(left, top), ImVec2(right, bottom), colour(kCardFill), 12);
  const std::array<Box, 6> b = diagram_boxes(left, top, right, bottom);
  auto mid_y = [](const Box& x) { return (x.y0 + x.y1) / 2; };
  auto mid_x = [](const Box& x) { return (x.x0 + x.x1) / 2; };
  draw_arrow(dl, {b[0].x1, mid_y(b[0])}, {b[1].x0, mid_y(b[1])}, "/v2/hosts");
  draw_arrow(dl, {b[2].x0, mid_y(b[2])}, {b[1].x1, mid_y(b[1])}, "하트비트");
  draw_arrow(dl, {mid_x(b[0]), b[0].y1}, {mid_x(b[3]), b[3].y0}, "--connect ID");
  draw_arrow(dl, {b[3].x1, mid_y(b[3])}, {b[4].x0, mid_y(b[4])}, "신호");
  draw_arrow(dl, {b[4].x1, mid_y(b[4])}, {b[5].x0, mid_y(b[5])}, "P2P/릴레이");
  struct Label {
    const char* title;
    const char* subtitle;
    std::uint32_t rgb;
  };
  const Label labels[] = {
      {"Quillmere 앱 (내 PC)", "로그인 · 목록 · 접속 버튼", 0x3b82f6},
      {"Quillmere 서버", "계정 · 노드 등록 · 설치 웹", 0x7c3aed},
      {"Quillmere 앱 (원격 PC)", "호스팅 · 하트비트", 0x3b82f6},
      {"원격 엔진 (자동 구성요소)", "화면 · 입력 · 소리", 0x0e7490},
      {"신호 서버 · 릴레이 서버", "ID·신호 · 릴레이", 0x15803d},
      {"원격 화면 엔진", "원격 화면 송출", 0x0e7490},
  };
  for (std::size_t i = 0; i < b.size(); ++i) {
    const std::uint32_t c = labels[i].rgb;
    auto dim = [](std::uint32_t channel) { return static_cast<std::uint32_t>(std::clamp(channel * 0.55, 0.0, 255.0)); };
    const std::uint32_t dimmed = (dim((c >> 16) & 0xFF) << 16) | (dim((c >> 8) & 0xFF) << 8) | dim(c & 0xFF);
    const ImVec2 p0(b[i].x0, b[i].y0), p1(b[i].x1, b[i].y1);
    dl->AddRectFilled(p0, p1, colour(dimmed), 10);
    dl->AddRect(p0, p1, colour(c), 10, 0, 1.5f);
    const Point centre{mid_x(b[i]), mid_y(b[i])};
    centred_text(dl, {centre.x, centre.y - 10}, 14, kWhite, labels[i].title);
    centred_text(dl, {centre.x, centre.y + 13}, 11.5f, kSecondary, labels[i].subtitle);
  }
}

void paragraph_card(std::string_view title, const std::string& body) {
  section_card(title, [&] { text_wrapped(body, kText); });
}

}  // namespace

std::array<Box, 6> diagram_boxes(float left, float top, float right, float bottom) {
  const float v = (right - left - 40 - 192) / 3;
  const float h = 62;
  const float x[3] = {left + 20, left + 20 + 96 + v, left + 20 + 2 * (96 + v)};
  const float y[2] = {top + 24, bottom - 24 - h};
  std::array<Box, 6> boxes{};
  for (int row = 0; row < 2; ++row)
    for (int col = 0; col < 3; ++col) boxes[row * 3 + col] = Box{x[col], y[row], x[col] + v, y[row] + h};
  return boxes;
}

ArrowShape arrow_shape(Point from, Point to) {
  float ux = to.x - from.x, uy = to.y - from.y;
  const float length = std::sqrt(ux * ux + uy * uy);
  if (length > 0) {
    ux /= length;
    uy /= length;
  }
  ArrowShape a;
  a.head_a = {to.x - 8 * ux - 5 * uy, to.y - 8 * uy + 5 * ux};
  a.head_b = {to.x - 8 * ux + 5 * uy, to.y - 8 * uy - 5 * ux};
  const Point mid{(from.x + to.x) / 2, (from.y + to.y) / 2};
  a.label_centred = std::abs(to.y - from.y) < 1;
  a.label_anchor = a.label_centred ? Point{mid.x, mid.y - 11} : Point{mid.x + 8, mid.y};
  return a;
}

void draw_arrow(ImDrawList* dl, Point from, Point to, std::string_view label) {
  const ImU32 col = colour(kSecondary);
  const ArrowShape a = arrow_shape(from, to);
  dl->AddLine(ImVec2(from.x, from.y), ImVec2(to.x, to.y), col, 2);
  dl->AddLine(ImVec2(to.x, to.y), ImVec2(a.head_a.x, a.head_a.y), col, 2);
  dl->AddLine(ImVec2(to.x, to.y), ImVec2(a.head_b.x, a.head_b.y), col, 2);
  if (a.label_centred) {
    centred_text(dl, a.label_anchor, 11, kSecondary, label);
  } else {
    const ImVec2 extent = text_size(label, 11);
    draw_text(dl, ImVec2(a.label_anchor.x, a.label_anchor.y - extent.y / 2), label, kSecondary, 11);
  }
}

void guide_page(AppState&, const GuideInput& g) {
  status_checklist(g);
  first_use_steps(g);
  list_troubleshooting();
  gap(12 + 6);
  text("작동 원리", kText, 22, true);
  text_wrapped("원격 데스크톱 제품은 대개 아래와 같은 구조로 움직입니다. Quillmere는 같은 일을 자체 서버와 자체 엔진으로 합니다.",
          kSecondary);
  gap(8);
  diagram();
  gap(10);
  paragraph_card("1. 로그인과 컴퓨터 목록",
                 core::fill_placeholders(
                     "흔한 원격 데스크톱 제품의 앱은 POST /v2/auth 로 로그인하고, GET /v2/hosts?mode=desktop 으로 컴퓨터 "
                     "목록(최대 {}대)을 {}초마다 다시 받습니다. 받지 못하면 기다리는 시간을 실패할 때마다 {}배로 늘려 최대 "
                     "{}초까지 두고, 성공하면 다시 {}초로 돌아갑니다. Quillmere도 똑같이 합니다.",
                     {std::to_string(api::kMaxHosts), kListSeconds, number(1.5), kListMaxSeconds, kListSeconds}));
  paragraph_card(
      "2. 연결 신호",
      core::fill_placeholders(
          "흔한 원격 데스크톱 제품은 두 컴퓨터를 WebSocket 신호 서버로 이어 줍니다. 앱은 자기 SDK 버전 번호를 알리고, "
          "offer / answer / candex(후보 주소) 메시지를 주고받습니다. 연결이 끊기면 {}초에서 그 두 배 사이의 무작위 "
          "시간 뒤에 다시 붙고, 실패할 때마다 그 시간을 두 배로 늘려 최대 {}초까지 기다리며, {}번 넘게 실패하면 {}~{}분을 "
          "기다립니다. Quillmere도 같은 구조를 자체 서버(offer_relay/answer_relay)로 직접 구현합니다.",
          {seconds(core::reconnect_backoff_base(1)), seconds(core::reconnect_backoff_base(52)), "51",
           std::to_string(core::reconnect_backoff_base(53) / 60'000),
           std::to_string(2 * core::reconnect_backoff_base(53) / 60'000)}));
  paragraph_card("3. 방화벽 넘기와 릴레이",
                 "흔한 원격 데스크톱 제품은 STUN(포트 3478, RFC 5389의 매직 쿠키 0x2112A442)으로 바깥에서 보이는 주소를 "
                 "알아내 직접 연결하고, 안 되면 릴레이를 거칩니다. 호스트 쪽 포트는 21000에 0~1999 사이의 무작위 값을 "
                 "더해 씁니다. Quillmere도 같은 방식입니다: 같은 네트워크면 노드의 LAN 주소로 바로 연결(TCP 21190)하고, 안 "
                 "되면 서버의 중계를 거칩니다. 설정의 '중계 강제'를 '모든 연결'로 두면 늘 중계만 씁니다.");
  paragraph_card("4. 호스팅",
                 core::fill_placeholders("호스트는 자기 상태(이름, 접속 인원, 공개 여부)를 서버에 알립니다. Quillmere는 "
                                         "{}초마다 하트비트를 보내고, {}초 동안 소식이 없으면 오프라인으로 표시합니다 (추정값).",
                                         {kHeartbeatSeconds, std::to_string(kOfflineAfterSecs)}));
}

}  // namespace ui::pages

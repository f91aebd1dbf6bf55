#include "ui/pages/login_page.h"

#include <utility>

#include "core/helpers.h"
#include "core/unicode.h"
#include "ui/pages/widgets.h"

namespace ui::pages {
namespace {

constexpr float kCardWidth = 400;

// A field with its label above it.
bool labelled_field(AppState& s, std::string_view label, std::string_view id, std::string& value,
                    std::string_view hint = {}, ImGuiInputTextFlags flags = 0) {
  space(2);
  text(label, kSecondary);
  FieldLook look;
  look.padding = ImVec2(10, 8);
  look.flags = flags;
  return input_text(s, id, value, hint, look);
}

void centred(float width) {
  const float avail = ImGui::GetContentRegionAvail().x;
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (avail - width) / 2));
}

void login_form(AppState& s) {
  // When the form appears, the keyboard goes to the first field still empty: with the server and
  // the e-mail filled in, the password.
  const bool focus = !std::exchange(s.login_focus_given, true);
  const auto focus_if = [&](bool empty) {
    if (focus && empty) ImGui::SetKeyboardFocusHere();
    return focus && empty;
  };
  bool given = focus_if(s.config.server_url.empty());
  (void)labelled_field(s, "서버 주소", "server", s.config.server_url);
  if (s.signup_mode) (void)labelled_field(s, "이름", "name", s.login_name, "표시될 이름");
  if (!given) given = focus_if(s.login_email.empty());
  (void)labelled_field(s, "이메일", "email", s.login_email, "name@example.com");
  if (!given) given = focus_if(true);
  const bool enter = labelled_field(s, "비밀번호", "password", s.login_password, {},
                                    ImGuiInputTextFlags_Password | ImGuiInputTextFlags_EnterReturnsTrue);
  space(8);
  ButtonLook look = primary_look();
  look.size = ImVec2(-1, 40);
  look.bold = true;
  look.enabled = !s.login_busy;
  const char* label = s.login_busy ? "확인 중…" : s.signup_mode ? "계정 만들기" : "로그인";
  const bool clicked = button(s, "submit", label, look);
  if (clicked || enter) submit_login(s);
  if (!s.login_error.empty()) text_wrapped(s.login_error, kError);
  space(4);
  const char* mode_link = s.signup_mode ? "이미 계정이 있나요? 로그인" : "계정이 없나요? 가입하기";
  centred(text_size(mode_link).x);
  if (hyperlink("mode", mode_link)) {
    s.signup_mode = !s.signup_mode;
    s.login_error.clear();
  }
}

void login_alternatives(AppState& s) {
  const char* direct = "서버 없이 ID로 바로 접속";
  centred(text_size(direct).x + 28);
  if (button(s, "direct", direct)) {
    s.signed_in = true;
    s.tab = kTabComputers;
  }
  space(2 - ImGui::GetStyle().ItemSpacing.y);
  const char* demo = "체험 모드로 둘러보기";
  centred(text_size(demo).x);
  if (hyperlink("demo", demo, kSecondary)) enter_demo(s);
}

void login_card(AppState& s) {
  // Hero.
  centred(64);
  if (s.logo != 0) ImGui::Image(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(s.logo)), ImVec2(64, 64));
  else ImGui::Dummy(ImVec2(64, 64));
  space(4 - ImGui::GetStyle().ItemSpacing.y);
  centred(text_size("Quillmere", 30, true).x);
  text("Quillmere", kText, 30, true);
  const char* tagline = "어디서든, 내 컴퓨터를 바로 앞에 있는 것처럼";
  centred(text_size(tagline).x);
  text(tagline, kSecondary);
  space(18 - ImGui::GetStyle().ItemSpacing.y);
  // Form.
  CardLook form;
  form.padding = ImVec2(26, 26);
  form.radius = 14;
  begin_card(form);
  login_form(s);
  end_card();
  space(14 - ImGui::GetStyle().ItemSpacing.y);
  login_alternatives(s);
}

}  // namespace

void submit_login(AppState& s) {
  const bool maintenance = s.downtime_notice && s.downtime_notice->level >= 2;
  if (auto refused = core::login_form_error(maintenance, s.login_busy, s.signup_mode, s.login_email, s.login_password)) {
    s.login_error = *refused;
    return;
  }
  s.login_busy = true;
  s.login_error.clear();
  // The address typed here is kept for the next start; a failed save does not stop the request.
  (void)change_config(s, [url = s.config.server_url](settings::Config& c) { c.server_url = url; });
  const std::string email(core::trim_white_space(s.login_email));
  api::ApiRequest request;
  if (s.signup_mode)
    request = api::request::Signup{s.config.server_url, email, s.login_password,
                                   std::string(core::trim_white_space(s.login_name))};
  else
    request = api::request::Login{s.config.server_url, email, s.login_password, s.config.peer_id};
  (void)s.api->requests.send(std::move(request));
}

void login_page(AppState& s) {
  const ImVec2 top_left = ImGui::GetWindowPos();
  const ImVec2 size = ImGui::GetWindowSize();
  ImDrawList* list = ImGui::GetWindowDrawList();
  list->AddCircleFilled(ImVec2(top_left.x + 0.18f * size.x, top_left.y + 0.22f * size.y), 260, colour(kAccent, 14), 96);
  list->AddCircleFilled(ImVec2(top_left.x + size.x - 0.12f * size.x, top_left.y + size.y - 0.15f * size.y), 320,
                        colour(0x7c3aed, 12), 96);
  const float height = s.signup_mode ? 600 : 540;
  const ImVec2 centre(top_left.x + size.x / 2, top_left.y + size.y / 2);
  ImGui::SetCursorScreenPos(ImVec2(centre.x - kCardWidth / 2, centre.y - height / 2));
  ImGui::BeginChild("##login_card", ImVec2(kCardWidth, height), false,
                    ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(10, 6));
  login_card(s);
  ImGui::PopStyleVar();
  ImGui::EndChild();
}

}  // namespace ui::pages

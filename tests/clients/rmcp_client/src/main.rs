//! One session of the Rust MCP SDK against `quarnel serve`: lists the tools
//! and calls each once. Usage: rmcp_client QUARNEL DB CALLS MODE, where MODE
//! is the lifecycle mode: initialize, discover or auto.
use anyhow::{bail, Context, Result};
use rmcp::model::{CallToolRequestParams, ProtocolVersion};
use rmcp::transport::TokioChildProcess;
use rmcp::{ClientLifecycleMode, ClientServiceExt};
use tokio::process::Command;

#[tokio::main]
async fn main() -> Result<()> {
    let args: Vec<String> = std::env::args().collect();
    let [_, binary, db, calls, mode] = args.as_slice() else {
        bail!("usage: rmcp_client QUARNEL DB CALLS MODE");
    };
    let calls: Vec<(String, serde_json::Map<String, serde_json::Value>)> =
        serde_json::from_str(&std::fs::read_to_string(calls)?)?;
    let lifecycle = match mode.as_str() {
        "initialize" => ClientLifecycleMode::Initialize,
        "discover" => ClientLifecycleMode::Discover { preferred_versions: vec![ProtocolVersion::V_2026_07_28] },
        "auto" => ClientLifecycleMode::Auto {
            preferred_versions: vec![ProtocolVersion::V_2026_07_28],
            legacy_version: None,
        },
        other => bail!("unknown mode {other}"),
    };
    let mut command = Command::new(binary);
    command.args(["serve", "--db", db]);
    let client = ().serve_with_lifecycle(TokioChildProcess::new(command)?, lifecycle).await?;
    let info = client.peer().peer_info().context("no server info")?;
    let server = info
        .server_info
        .as_ref()
        .map(|s| format!("{} {}", s.name, s.version))
        .unwrap_or_else(|| "<none>".into());
    let tools = client.peer().list_all_tools().await?;
    let names: Vec<_> = tools.iter().map(|t| t.name.to_string()).collect();
    println!("rmcp mode={mode}: version {}, server {server}, tools {names:?}", info.protocol_version);
    for (name, arguments) in calls {
        let result = client
            .peer()
            .call_tool(CallToolRequestParams::new(name.clone()).with_arguments(arguments))
            .await
            .with_context(|| name.clone())?;
        let text = result.content[0].as_text().context("not text")?.text.clone();
        println!("  {name}: {}", text.lines().next().unwrap_or(""));
    }
    client.cancel().await?;
    Ok(())
}
